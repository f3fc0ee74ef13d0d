// Red-black trees with the kernel's interface: the caller walks the tree to
// find the place of a new node, links it with rb_link_node and rebalances with
// rb_insert_color. No operation takes a lock.
#pragma once

#include "host/types.h"

struct rb_node {
  struct rb_node *rb_parent;
  struct rb_node *rb_right;
  struct rb_node *rb_left;
  int rb_color;  // 0 red, 1 black
};

struct rb_root {
  struct rb_node *rb_node;
};

#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)

static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link) {
  node->rb_parent = parent;
  node->rb_color = 0;
  node->rb_left = node->rb_right = nullptr;
  *rb_link = node;
}

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
