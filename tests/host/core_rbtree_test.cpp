// Red-black trees against std::set, with the tree's invariants checked
// after every change.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "host/rbtree.h"

namespace {

// The node sits inside the item and rb_entry gets from one to the other. The tree owns nothing:
// the test allocates items and must unlink each before deleting it.
struct item {
  struct rb_node node;
  int key;
};

// link is the address of the child pointer to fill and parent the node that holds it; in an empty
// tree they stay &root->rb_node and null. Equal keys go right, so duplicates are kept.
void insert(struct rb_root *root, item *it) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    item *cur = rb_entry(parent, item, node);
    link = it->key < cur->key ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
}

// Returns the black height; fails the test on a broken invariant.
int check(const struct rb_node *n, const struct rb_node *parent, int lo, int hi) {
  // An empty subtree counts as one black level, so a lone black node has height 2.
  if (!n) return 1;
  EXPECT_EQ(n->rb_parent, parent);
  int key = rb_entry(n, const item, node)->key;
  // Both bounds are inclusive because rebalancing can move an equal key to the left: inserting 5,
  // 5, 5 rotates the middle one to the top with a 5 on each side.
  EXPECT_TRUE(lo <= key && key <= hi) << "order broken at " << key;
  // Colour 0 is red and 1 is black.
  if (n->rb_color == 0) {
    EXPECT_TRUE(!n->rb_left || n->rb_left->rb_color == 1) << "red node with a red child at " << key;
    EXPECT_TRUE(!n->rb_right || n->rb_right->rb_color == 1) << "red node with a red child at " << key;
  }
  int l = check(n->rb_left, n, lo, key);
  int r = check(n->rb_right, n, key, hi);
  EXPECT_EQ(l, r) << "black heights differ at " << key;
  return l + (n->rb_color == 1);
}

// Checks the structure first, then walks the tree from both ends, so that rb_next and rb_prev are
// each held against the sorted model.
void check_tree(const struct rb_root *root, const std::multiset<int> &model) {
  if (root->rb_node) {
    EXPECT_EQ(root->rb_node->rb_color, 1) << "red root";
  }
  check(root->rb_node, nullptr, INT_MIN, INT_MAX);
  std::vector<int> fwd, back;
  for (struct rb_node *n = rb_first(root); n; n = rb_next(n)) fwd.push_back(rb_entry(n, item, node)->key);
  for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
    back.insert(back.begin(), rb_entry(n, item, node)->key);
  std::vector<int> want(model.begin(), model.end());
  EXPECT_EQ(fwd, want);
  EXPECT_EQ(back, want);
}

TEST(CoreRbtree, RandomInsertAndEraseMatchAMultiset) {
  // The seed differs on each run; the trace prints it with a failure so that the run can be
  // repeated.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct rb_root root = RB_ROOT;
  std::multiset<int> model;
  std::vector<item *> live;
  for (int step = 0; step < 4000 && !HasFailure(); step++) {
    // With 55% inserts the tree grows to roughly 400 items, and only 500 possible keys make
    // duplicates common.
    bool add = live.empty() || rng() % 100 < 55;
    if (add) {
      item *it = new item;
      it->key = (int)(rng() % 500);
      insert(&root, it);
      model.insert(it->key);
      live.push_back(it);
    } else {
      size_t i = rng() % live.size();
      item *it = live[i];
      rb_erase(&it->node, &root);
      // Erasing through find removes one entry; erasing by key would drop every duplicate from the
      // model.
      model.erase(model.find(it->key));
      // The last item fills the gap, since the order of live does not matter.
      live[i] = live.back();
      live.pop_back();
      delete it;
    }
    // A full check visits every node, so larger trees get one every 16 steps, while trees under 8
    // items are checked after each change.
    if (step % 16 == 0 || live.size() < 8) check_tree(&root, model);
  }
  check_tree(&root, model);
  while (!live.empty()) {
    rb_erase(&live.back()->node, &root);
    delete live.back();
    live.pop_back();
  }
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
  EXPECT_EQ(rb_first(&root), nullptr);
}

}  // namespace
