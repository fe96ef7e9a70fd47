// Binary regression trees over the effect modifiers: the decision rule of an interior node
// (`rule_t`) and the node itself (`tree`). A tree is referred to through its root; every node
// owns its two children. Node ids number the root 1 and the children of node n as 2n and 2n+1.
#ifndef QUORLE_TREE_H
#define QUORLE_TREE_H

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace quorle {

// The levels of one side of a categorical rule: distinct, visited in increasing order, as an
// ordered set would hold them, but kept in one sorted array. A rule on a modifier of many
// levels is drawn, copied and scanned in every grow move, and a node per level made that the
// dearest part of the chain. Converts to and from std::set<int>, and compares equal to a set
// with the same levels.
class level_set {
 public:
  using value_type = int;
  using const_iterator = std::vector<int>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::vector<int>::const_reverse_iterator;

  level_set() = default;
  level_set(std::initializer_list<int> levels) { insert(levels.begin(), levels.end()); }
  level_set(const std::set<int>& levels) : v_(levels.begin(), levels.end()) {}  // NOLINT
  template <class It>
  level_set(It first, It last) {
    insert(first, last);
  }
  operator std::set<int>() const { return std::set<int>(v_.begin(), v_.end()); }  // NOLINT

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  const_reverse_iterator rbegin() const { return v_.rbegin(); }
  const_reverse_iterator rend() const { return v_.rend(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  std::size_t count(int level) const {
    return std::binary_search(v_.begin(), v_.end(), level) ? 1 : 0;
  }
  // Appending a larger level is the common case (levels are drawn in increasing order).
  std::pair<const_iterator, bool> insert(int level) {
    if (v_.empty() || level > v_.back()) {
      v_.push_back(level);
      return {v_.end() - 1, true};
    }
    auto at = std::lower_bound(v_.begin(), v_.end(), level);
    if (*at == level) return {at, false};
    return {v_.insert(at, level), true};
  }
  template <class It>
  void insert(It first, It last) {
    const std::size_t old = v_.size();
    v_.insert(v_.end(), first, last);
    const auto from = v_.begin() + static_cast<std::ptrdiff_t>(old > 0 ? old - 1 : 0);
    if (std::adjacent_find(from, v_.end(), [](int a, int b) { return a >= b; }) == v_.end())
      return;
    std::sort(v_.begin(), v_.end());
    v_.erase(std::unique(v_.begin(), v_.end()), v_.end());
  }

  friend bool operator==(const level_set& a, const level_set& b) { return a.v_ == b.v_; }
  friend bool operator!=(const level_set& a, const level_set& b) { return a.v_ != b.v_; }
  friend bool operator<(const level_set& a, const level_set& b) { return a.v_ < b.v_; }
  friend bool operator==(const level_set& a, const std::set<int>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const std::set<int>& a, const level_set& b) { return b == a; }
  friend bool operator!=(const level_set& a, const std::set<int>& b) { return !(a == b); }
  friend bool operator!=(const std::set<int>& a, const level_set& b) { return !(b == a); }

 private:
  std::vector<int> v_;
};

// Deepest level a node may sit at: the ids of depth 30 fill the 32-bit range up to 2^31 - 1,
// so a node at this depth cannot be split.
constexpr int max_tree_depth = 30;

// Three kinds, told apart by the flags: axis-aligned (is_aa), categorical (is_cat) or a
// random combination of continuous modifiers (neither). Both flags set is invalid.
struct rule_t {
  bool is_aa = true;
  bool is_cat = false;
  int v_aa = 0;                    // continuous column of an axis-aligned rule
  std::map<int, double> rc_weight;  // continuous column -> weight of a random combination
  double c = 0.0;                  // cutpoint (axis-aligned and random combination)
  int v_cat = 0;                   // categorical column of a categorical rule
  level_set l_vals;                // levels sent left
  level_set r_vals;                // levels sent right
  // Nonzero for a rule that draw_rule made: a number no other drawn rule has. A rule's levels
  // never change once drawn, so a writer that meets the same number again can skip reading
  // the level sets, which for a many-level modifier is the dearest part of keeping a tree.
  unsigned long long drawn_id = 0;

  void clear();
};

class tree {
 public:
  double mu = 0.0;  // leaf value
  rule_t rule;      // decision rule of an interior node
  tree* p = nullptr;
  tree* l = nullptr;
  tree* r = nullptr;

  tree() = default;
  // Copies are deep and independent: the copy is a root owning copies of the children.
  tree(const tree& other);
  tree(tree&& other) noexcept;
  tree& operator=(const tree& other);
  tree& operator=(tree&& other) noexcept;
  ~tree();

  void to_null();
  static void cp(tree* n, const tree* o);

  int get_nid() const;
  int get_depth() const;
  char get_ntype() const;
  bool is_nog() const;
  bool is_leaf() const { return l == nullptr; }
  int get_treesize() const;
  int get_nbots() const;
  int get_nnogs() const;
  tree* get_ptr(int nid);
  const tree* get_ptr(int nid) const;
  void get_nodes(std::vector<tree*>& nodes);
  void get_nodes(std::vector<const tree*>& nodes) const;
  void get_bots(std::vector<tree*>& bots);
  void get_nogs(std::vector<tree*>& nogs);

  // Routes one observation; null when the rules cannot send it anywhere (diagnostics printed).
  // Continuous modifier k of the observation at z_cont_row[k * cont_step].
  const tree* get_bn(const double* z_cont_row, const int* z_cat_row,
                     std::size_t cont_step = 1) const;
  double evaluate(const double* z_cont_row, const int* z_cat_row, std::size_t cont_step = 1) const;

  void get_rg_aa(int v, double& lower, double& upper) const;
  void get_rg_cat(int v, std::set<int>& levels) const;

  void print(bool pc) const;

  void birth(int nid, rule_t rule);
  void death(int nid);

 private:
  void adopt_children_of(tree& other);
};

}  // namespace quorle

#endif
