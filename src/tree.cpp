// Tree nodes and decision rules: construction and ownership, id arithmetic, counting and
// listing queries, routing of one observation, the cutpoint and level ranges left open by a
// node's ancestors, the console dump, and the two shape changes (birth and death).
#include "tree.h"

#include <climits>
#include <cmath>
#include <sstream>

#include "diagnostics.h"

namespace quorle {

// Assigning a default-constructed rule resets every field at once, including whatever a move left
// behind in the moved-from rule.
void rule_t::clear() { *this = rule_t(); }

// ---------------------------------------------------------------- construction and ownership

tree::tree(const tree& other) : mu(other.mu), rule(other.rule) {
  // The parent link is not taken over, so a copy of an inner node becomes the root of its own tree
  // and its ids start again at 1.
  if (other.l) {
    l = new tree();
    r = new tree();
    l->p = this;
    r->p = this;
    cp(l, other.l);
    cp(r, other.r);
  }
}

// Steals the child pointers instead of copying nodes. The source is left as a leaf with mu 0 and
// an empty rule, and it keeps its own place under its parent.
tree::tree(tree&& other) noexcept : mu(other.mu), rule(std::move(other.rule)) {
  adopt_children_of(other);
  other.mu = 0.0;
  other.rule.clear();
}

tree& tree::operator=(const tree& other) {
  if (this != &other) {
    // Copy first: `other` may lie inside this tree, which to_null() is about to destroy.
    tree copy(other);
    *this = std::move(copy);
  }
  return *this;
}

tree& tree::operator=(tree&& other) noexcept {
  if (this != &other) {
    // Frees the old children first, since adopt_children_of() overwrites l and r without deleting
    // them. For the same reason `other` must not lie inside this tree; the copy assignment ensures
    // that with its local copy.
    to_null();
    mu = other.mu;
    rule = std::move(other.rule);
    adopt_children_of(other);
    other.mu = 0.0;
    other.rule.clear();
  }
  return *this;
}

tree::~tree() { to_null(); }

// Ownership moves with the pointers: `other` must let go of them or its destructor would free the
// same nodes. The children's parent links are redirected because ids, depths and ranges are found
// by walking up through p.
void tree::adopt_children_of(tree& other) {
  l = other.l;
  r = other.r;
  other.l = other.r = nullptr;
  if (l) {
    l->p = this;
    r->p = this;
  }
}

void tree::to_null() {
  // Deleting a child runs its destructor, which releases that child's subtree first; trees are
  // at most max_tree_depth deep, so the recursion is shallow.
  delete l;
  delete r;
  // The parent's own pointer to this node is not touched here, so code that deletes a child must
  // reset that pointer itself, as death() does.
  l = r = p = nullptr;
  mu = 0.0;
  rule.clear();
}

// Copies the subtree under o into n, which must be childless because its l and r are overwritten.
// n->p stays as it is, so n keeps its position.
void tree::cp(tree* n, const tree* o) {
  if (n->l) fail("[cp]:tree n has children.");
  n->mu = o->mu;
  n->rule = o->rule;
  if (o->l) {
    n->l = new tree();
    n->r = new tree();
    n->l->p = n;
    n->r->p = n;
    cp(n->l, o->l);
    cp(n->r, o->r);
  }
}

// ---------------------------------------------------------------- queries

int tree::get_nid() const {
  // The path from the root spells the id in binary: a right turn is a 1 bit.
  int id = 0;
  // Walking upwards meets the lowest bit first. For the left child of the root's right child, the
  // first step adds 0, the second adds 2, and the final weight 4 is the leading 1: id 6, binary
  // 110. The root gets 1.
  int weight = 1;
  for (const tree* node = this; node->p; node = node->p) {
    if (node != node->p->l) id += weight;
    weight *= 2;
  }
  return id + weight;
}

int tree::get_depth() const {
  int depth = 0;
  for (const tree* node = p; node; node = node->p) ++depth;
  return depth;
}

char tree::get_ntype() const {
  if (!p) return 't';
  if (!l) return 'b';
  if (l->l && r->l) return 'n';
  return 'i';
}

// Children come in pairs, so testing l alone tells whether a node is a leaf. Nodes that pass this
// test are the ones death() accepts.
bool tree::is_nog() const { return l && !l->l && !r->l; }

int tree::get_treesize() const { return l ? 1 + l->get_treesize() + r->get_treesize() : 1; }

int tree::get_nbots() const { return l ? l->get_nbots() + r->get_nbots() : 1; }

int tree::get_nnogs() const {
  if (!l) return 0;
  // Both children are leaves here, so nothing further down can count.
  if (is_nog()) return 1;
  return l->get_nnogs() + r->get_nnogs();
}

namespace {
// The depth is the number of bits after the leading 1: 6 becomes 3, then 1, giving depth 2.
int id_depth(int nid) {
  int depth = 0;
  while (nid > 1) {
    nid >>= 1;
    ++depth;
  }
  return depth;
}
}  // namespace

const tree* tree::get_ptr(int nid) const {
  // Ids encode paths, so the node is found by following the bits of nid below this node's
  // own id instead of searching the subtree.
  if (nid < 1) return nullptr;
  const int own = get_nid();
  const int steps = id_depth(nid) - id_depth(own);
  // nid must begin with this node's own bits, or it lies outside this subtree. From node 3, id 13
  // (binary 1101) has 2 steps left and 13 >> 2 is 3; the remaining bits 0 and 1 lead left, then
  // right. Negative steps are rejected first, as shifting by them is undefined.
  if (steps < 0 || (nid >> steps) != own) return nullptr;
  const tree* node = this;
  for (int b = steps - 1; b >= 0; --b) {
    if (!node->l) return nullptr;
    node = ((nid >> b) & 1) ? node->r : node->l;
  }
  return node;
}

tree* tree::get_ptr(int nid) {
  return const_cast<tree*>(static_cast<const tree*>(this)->get_ptr(nid));
}

// Appends in preorder, a node before its left and then its right subtree; the vector is not
// cleared first.
void tree::get_nodes(std::vector<tree*>& nodes) {
  nodes.push_back(this);
  if (l) {
    l->get_nodes(nodes);
    r->get_nodes(nodes);
  }
}

void tree::get_nodes(std::vector<const tree*>& nodes) const {
  nodes.push_back(this);
  if (l) {
    l->get_nodes(nodes);
    r->get_nodes(nodes);
  }
}

void tree::get_bots(std::vector<tree*>& bots) {
  if (l) {
    l->get_bots(bots);
    r->get_bots(bots);
  } else {
    bots.push_back(this);
  }
}

void tree::get_nogs(std::vector<tree*>& nogs) {
  if (!l) return;
  if (is_nog()) {
    nogs.push_back(this);
  } else {
    l->get_nogs(nogs);
    r->get_nogs(nogs);
  }
}

// ---------------------------------------------------------------- routing

const tree* tree::get_bn(const double* z_cont_row, const int* z_cat_row,
                         std::size_t cont_step) const {
  // Failures are printed and reported as nullptr rather than thrown, so callers must test the
  // result.
  const tree* node = this;
  while (node->l) {
    const rule_t& rule = node->rule;
    if (rule.is_aa) {
      if (rule.is_cat) {
        print_line("[get_bn]: rule cannot be both axis-aligned and categorical!");
        return nullptr;
      }
      if (!z_cont_row) {
        print_line(
            "[get_bn]: encountered continuous decision rule but no continuous predictors were "
            "supplied!");
        return nullptr;
      }
      // cont_step is the distance between consecutive modifiers of one observation: with a step of
      // 100, modifier 2 is read at index 200. Categorical codes have no step and must be
      // contiguous.
      const double z = z_cont_row[static_cast<std::size_t>(rule.v_aa) * cont_step];
      if (z < rule.c) {
        node = node->l;
      } else if (z >= rule.c) {
        // Ties go right. The second comparison is not redundant: a NaN fails both and ends in the
        // error branch.
        node = node->r;
      } else {
        print_line("[get_bn]: could not resolve axis-aligned decision rule: ");
        print_line("    z = ", z, " and c = ", rule.c);
        return nullptr;
      }
    } else if (rule.is_cat) {
      if (!z_cat_row) {
        print_line(
            "[get_bn]: encountered categorical decision rule but no categorical predictors were "
            "supplied!");
        return nullptr;
      }
      const int k = z_cat_row[rule.v_cat];
      const bool left = rule.l_vals.count(k) > 0;
      const bool right = rule.r_vals.count(k) > 0;
      if (left && !right) {
        node = node->l;
      } else if (right && !left) {
        node = node->r;
      } else if (left && right) {
        print_line("[get_bn]: value of categorical predictor in both left & right cutset!");
        return nullptr;
      } else {
        print_line(
            "[get_bn]: could not find value of categorical predictor in either left or right "
            "cutset!");
        return nullptr;
      }
    } else {
      if (!z_cont_row) {
        print_line(
            "[get_bn]: encountered random combination rule but no continuous predictors were "
            "supplied!");
        return nullptr;
      }
      double s = 0.0;
      // The order of the additions affects the rounding of s and so can decide a near tie; child()
      // in table_predict.cpp depends on summing in the same order.
      for (const auto& [k, w] : rule.rc_weight) s += z_cont_row[k * cont_step] * w;
      if (s < rule.c) {
        node = node->l;
      } else if (s >= rule.c) {
        node = node->r;
      } else {
        print_line("[get_bn]: unable to resolve a rc decision rule");
        return nullptr;
      }
    }
  }
  return node;
}

double tree::evaluate(const double* z_cont_row, const int* z_cat_row,
                      std::size_t cont_step) const {
  const tree* leaf = get_bn(z_cont_row, z_cat_row, cont_step);
  // A failed descent becomes NaN, which carries through any sum it enters.
  return leaf ? leaf->mu : std::nan("");
}

// ---------------------------------------------------------------- ranges left by ancestors

void tree::get_rg_aa(int v, double& lower, double& upper) const {
  // The bounds are only ever narrowed, so the caller must set them to the full range first. From
  // (-1, 1), being left of a cut at 0.5 and right of one at -0.2 leaves (-0.2, 0.5).
  for (const tree* from = this; from->p; from = from->p) {
    const tree* anc = from->p;
    if (!anc->rule.is_aa || anc->rule.v_aa != v) continue;
    if (from == anc->l) {
      if (upper > anc->rule.c) upper = anc->rule.c;
    } else if (from == anc->r) {
      if (anc->rule.c > lower) lower = anc->rule.c;
    } else {
      fail("[get_rg_aa]: this was not equal to either left or child of its parent...");
    }
  }
}

void tree::get_rg_cat(int v, std::set<int>& levels) const {
  for (const tree* from = this; from->p; from = from->p) {
    const tree* anc = from->p;
    if (!anc->rule.is_cat || anc->rule.v_cat != v) continue;
    if (from == anc->l) {
      levels = std::set<int>(anc->rule.l_vals);
    } else if (from == anc->r) {
      levels = std::set<int>(anc->rule.r_vals);
    } else {
      fail("[get_rg_cat]: this was not equal to either left or right child of its parent!");
    }
    // The nearest ancestor splitting on v decides alone, which relies on its rule naming just the
    // levels that can reach it. Without such an ancestor `levels` keeps what the caller put in.
    return;
  }
}

// ---------------------------------------------------------------- console dump

void tree::print(bool pc) const {
  // Only the root has no parent, so the recursive calls below do not repeat the size.
  if (!p && pc) print_line("tree size:", get_treesize());
  std::ostringstream line;
  line << "id." << get_nid();
  if (!l) {
    line << "  mu: " << mu;
    print_line(line.str());
  } else if (rule.is_aa && rule.is_cat) {
    // An invalid rule leaves the node's id on the console, without an end of line, before the stop.
    print_text(line.str());
    fail(
        "[tree::print]: decision rule cannot be both axis-aligned continuous rule and a "
        "categorical rule!");
  } else if (rule.is_aa) {
    // Modifier indices are printed 1-based, as R counts them; level codes below are printed as
    // stored.
    line << "  axis-aligned split on Z_cont[," << rule.v_aa + 1 << "] at c = " << rule.c;
    print_line(line.str());
  } else if (rule.is_cat) {
    line << "  split on categorical Z_cat[," << rule.v_cat + 1 << "]";
    print_line(line.str());
    std::ostringstream left, right;
    left << "    left levels: ";
    for (int k : rule.l_vals) left << " " << k;
    right << "    right levels: ";
    for (int k : rule.r_vals) right << " " << k;
    print_line(left.str());
    print_line(right.str());
  } else {
    line << "  split on random combination:";
    print_line(line.str());
    std::ostringstream vars, weights;
    vars << "      vars:";
    weights << "      weights:";
    for (const auto& [k, w] : rule.rc_weight) {
      vars << " " << k + 1;
      weights << " " << w;
    }
    print_line(vars.str());
    print_line(weights.str());
    print_line("      cutpoint = ", rule.c);
  }
  if (pc && l) {
    l->print(true);
    r->print(true);
  }
}

// ---------------------------------------------------------------- shape changes

void tree::birth(int nid, rule_t new_rule) {
  tree* node = get_ptr(nid);
  if (!node) {
    print_line("Trying birth at node w/ id ", nid, " but pointer is invalid!");
    fail("[birth]: invalid pointer to node!");
  }
  if (node->l) fail("[birth]: trying to split a node that already has children!");
  // Children get ids 2 * nid and 2 * nid + 1. The largest nid allowed is 2^30 - 1, at depth 29,
  // whose right child is exactly INT_MAX. Checking before the allocation leaves the tree unchanged
  // on failure.
  if (nid > INT_MAX / 2) {
    print_line("Trying birth at node w/ id ", nid, " at depth ", node->get_depth());
    fail("[birth]: trees cannot grow deeper than depth 30 (node ids would overflow)");
  }
  node->l = new tree();
  node->r = new tree();
  node->l->p = node;
  node->r->p = node;
  node->rule = std::move(new_rule);
  // evaluate() reads mu from leaves alone, and this node has just stopped being one.
  node->mu = 0.0;
}

void tree::death(int nid) {
  tree* node = get_ptr(nid);
  if (!node) fail("[death]: missing pointer for nid!");
  // A leaf is refused here too, and the test on node->l must come first because the others
  // dereference the children.
  if (!node->l || node->l->l || node->r->l)
    fail("[death]: cannot perform death move on a node with grandchildren.");
  delete node->l;
  delete node->r;
  // A null l is what marks a leaf, and stale pointers would be deleted again by to_null().
  // Pointers to the two children collected earlier, for instance by get_bots(), are invalid from
  // here on.
  node->l = node->r = nullptr;
  node->mu = 0.0;
  node->rule.clear();
}

}  // namespace quorle
