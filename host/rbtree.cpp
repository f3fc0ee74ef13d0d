// Red-black trees: rebalancing after insertion and erasure, and in-order
// walks. Colours: 0 red, 1 black.
#include "host/rbtree.h"

// Keeps binary search trees balanced using only the links and colours stored in the nodes: nothing
// here compares keys or allocates. Insertion and erasure both rest on the two rotations, which
// preserve in-order sequence, and on replace_child, which also updates the root pointer. Between
// calls the root is black, no red node has a red child, and every path down from a node meets
// equally many black nodes. The walks follow links alone and ignore colours.
#define RB_RED 0
#define RB_BLACK 1

static inline bool is_red(const struct rb_node *n) { return n && n->rb_color == RB_RED; }
// A missing child counts as black, so the fix-ups can test nephews that may be null.
static inline bool is_black(const struct rb_node *n) { return !n || n->rb_color == RB_BLACK; }

// Puts `n` where `old` hung below `parent` (or at the root).
static void replace_child(struct rb_node *parent, struct rb_node *old, struct rb_node *n,
                          struct rb_root *root) {
  if (!parent)
    root->rb_node = n;
  else if (parent->rb_left == old)
    parent->rb_left = n;
  else
    parent->rb_right = n;
}

// Needs a right child. With x = 10, y = 20 and y's left child 15, 20 moves up, 10 becomes its left
// child and 15 becomes 10's right child. Colours are left to the caller.
static void rotate_left(struct rb_node *x, struct rb_root *root) {
  struct rb_node *y = x->rb_right;
  x->rb_right = y->rb_left;
  if (y->rb_left) y->rb_left->rb_parent = x;
  y->rb_parent = x->rb_parent;
  replace_child(x->rb_parent, x, y, root);
  y->rb_left = x;
  x->rb_parent = y;
}

static void rotate_right(struct rb_node *x, struct rb_root *root) {
  struct rb_node *y = x->rb_left;
  x->rb_left = y->rb_right;
  if (y->rb_right) y->rb_right->rb_parent = x;
  y->rb_parent = x->rb_parent;
  replace_child(x->rb_parent, x, y, root);
  y->rb_right = x;
  x->rb_parent = y;
}

// Expects a node already linked in red, so the only possible fault is a red parent. A red uncle
// moves that fault two levels up; a black one is settled by at most two rotations.
void rb_insert_color(struct rb_node *node, struct rb_root *root) {
  struct rb_node *parent;
  while ((parent = node->rb_parent) && parent->rb_color == RB_RED) {
    struct rb_node *gparent = parent->rb_parent;  // exists: a red node is never the root
    if (parent == gparent->rb_left) {
      struct rb_node *uncle = gparent->rb_right;
      if (is_red(uncle)) {
        uncle->rb_color = RB_BLACK;
        parent->rb_color = RB_BLACK;
        gparent->rb_color = RB_RED;
        node = gparent;
        continue;
      }
      // An inner grandchild is first turned outward. For grandparent 30, parent 10 and node 20,
      // this gives the chain 30, 20, 10; the rotation below then puts a black 20 above red 10 and
      // 30.
      if (node == parent->rb_right) {
        rotate_left(parent, root);
        node = parent;
        parent = node->rb_parent;
      }
      parent->rb_color = RB_BLACK;
      gparent->rb_color = RB_RED;
      rotate_right(gparent, root);
    } else {
      struct rb_node *uncle = gparent->rb_left;
      if (is_red(uncle)) {
        uncle->rb_color = RB_BLACK;
        parent->rb_color = RB_BLACK;
        gparent->rb_color = RB_RED;
        node = gparent;
        continue;
      }
      if (node == parent->rb_left) {
        rotate_right(parent, root);
        node = parent;
        parent = node->rb_parent;
      }
      parent->rb_color = RB_BLACK;
      gparent->rb_color = RB_RED;
      rotate_left(gparent, root);
    }
  }
  // Recolouring may have left the root red, and a first node arrives red. Blackening the root adds
  // one to every path alike.
  root->rb_node->rb_color = RB_BLACK;
}

// Restores the black heights after a black node was removed above `node`
// (which may be none) below `parent`.
static void erase_fixup(struct rb_node *node, struct rb_node *parent, struct rb_root *root) {
  // Paths through `node` are one black short. A red node ends the loop and makes up the shortage
  // by turning black.
  while (node != root->rb_node && is_black(node)) {
    if (node == parent->rb_left) {
      struct rb_node *sib = parent->rb_right;
      // The sibling exists because its side has the greater black height. Rotating a red one up
      // gives `node` a black sibling, which the cases below need.
      if (is_red(sib)) {
        sib->rb_color = RB_BLACK;
        parent->rb_color = RB_RED;
        rotate_left(parent, root);
        sib = parent->rb_right;
      }
      // Reddening the sibling makes both sides equally short, so the shortage moves up to the
      // parent.
      if (is_black(sib->rb_left) && is_black(sib->rb_right)) {
        sib->rb_color = RB_RED;
        node = parent;
        parent = node->rb_parent;
      } else {
        // Only the near nephew is red: this makes the far one red, as the final rotation requires.
        if (is_black(sib->rb_right)) {
          sib->rb_left->rb_color = RB_BLACK;
          sib->rb_color = RB_RED;
          rotate_right(sib, root);
          sib = parent->rb_right;
        }
        sib->rb_color = parent->rb_color;
        parent->rb_color = RB_BLACK;
        sib->rb_right->rb_color = RB_BLACK;
        rotate_left(parent, root);
        // The shortage is gone; pointing at the root makes the closing recolouring harmless.
        node = root->rb_node;
        break;
      }
    } else {
      struct rb_node *sib = parent->rb_left;
      if (is_red(sib)) {
        sib->rb_color = RB_BLACK;
        parent->rb_color = RB_RED;
        rotate_right(parent, root);
        sib = parent->rb_left;
      }
      if (is_black(sib->rb_left) && is_black(sib->rb_right)) {
        sib->rb_color = RB_RED;
        node = parent;
        parent = node->rb_parent;
      } else {
        if (is_black(sib->rb_left)) {
          sib->rb_right->rb_color = RB_BLACK;
          sib->rb_color = RB_RED;
          rotate_left(sib, root);
          sib = parent->rb_left;
        }
        sib->rb_color = parent->rb_color;
        parent->rb_color = RB_BLACK;
        sib->rb_left->rb_color = RB_BLACK;
        rotate_right(parent, root);
        node = root->rb_node;
        break;
      }
    }
  }
  if (node) node->rb_color = RB_BLACK;
}

// The erased node's own links are not reset, so a caller that erases while walking must fetch the
// next node first.
void rb_erase(struct rb_node *node, struct rb_root *root) {
  struct rb_node *child, *parent;
  int color;
  if (node->rb_left && node->rb_right) {
    // Two children: the in-order successor takes the node's place.
    struct rb_node *succ = node->rb_right;
    while (succ->rb_left) succ = succ->rb_left;
    child = succ->rb_right;
    // The colour that matters is that of the position vacated, since the successor takes over the
    // node's colour.
    color = succ->rb_color;
    if (succ->rb_parent == node) {
      // The successor keeps its right child here, so the repair must start below the successor,
      // not below the node being removed.
      parent = succ;
    } else {
      parent = succ->rb_parent;
      parent->rb_left = child;
      if (child) child->rb_parent = parent;
      succ->rb_right = node->rb_right;
      node->rb_right->rb_parent = succ;
    }
    succ->rb_left = node->rb_left;
    node->rb_left->rb_parent = succ;
    succ->rb_parent = node->rb_parent;
    succ->rb_color = node->rb_color;
    replace_child(node->rb_parent, node, succ, root);
  } else {
    child = node->rb_left ? node->rb_left : node->rb_right;
    parent = node->rb_parent;
    color = node->rb_color;
    if (child) child->rb_parent = parent;
    replace_child(parent, node, child, root);
  }
  // Removing a red node changes no black count.
  if (color == RB_BLACK) erase_fixup(child, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root) {
  struct rb_node *n = root->rb_node;
  if (!n) return nullptr;
  while (n->rb_left) n = n->rb_left;
  return n;
}

struct rb_node *rb_last(const struct rb_root *root) {
  struct rb_node *n = root->rb_node;
  if (!n) return nullptr;
  while (n->rb_right) n = n->rb_right;
  return n;
}

struct rb_node *rb_next(const struct rb_node *node) {
  if (node->rb_right) {
    struct rb_node *n = node->rb_right;
    while (n->rb_left) n = n->rb_left;
    return n;
  }
  // Climbs until it leaves a left subtree; from the last node it runs past the root and returns
  // null.
  struct rb_node *parent;
  while ((parent = node->rb_parent) && node == parent->rb_right) node = parent;
  return parent;
}

struct rb_node *rb_prev(const struct rb_node *node) {
  if (node->rb_left) {
    struct rb_node *n = node->rb_left;
    while (n->rb_right) n = n->rb_right;
    return n;
  }
  struct rb_node *parent;
  while ((parent = node->rb_parent) && node == parent->rb_left) node = parent;
  return parent;
}
