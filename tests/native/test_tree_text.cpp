// Text encoding of trees: the documented lines and masks, write/read round trips on random
// trees of all three rule kinds (bit for bit and byte for byte), the reader's tolerance of
// shuffled and repeated lines, its stops on malformed text, and its survival of garbage.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "rng.h"
#include "tree_text.h"
#include "tree_fixtures.h"

using quorle::RNG;
using fixtures::aa_rule;
using fixtures::cat_rule;
using quorle::rule_t;
using quorle::set_str_conversion;
using quorle::tree;
using testing_r::capture_console;
using testing_r::stop_message;
using testing_r::with_rng;

namespace {

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Every field of two trees, node by node in pre-order, doubles compared by their bits.
void expect_identical(const tree& a, const tree& b, const std::string& context) {
  std::vector<const tree*> na, nb;
  a.get_nodes(na);
  b.get_nodes(nb);
  ASSERT_EQ(na.size(), nb.size()) << context;
  for (std::size_t i = 0; i < na.size(); ++i) {
    const tree& x = *na[i];
    const tree& y = *nb[i];
    const std::string where = context + ", node " + std::to_string(x.get_nid());
    ASSERT_EQ(x.get_nid(), y.get_nid()) << where;
    ASSERT_EQ(x.is_leaf(), y.is_leaf()) << where;
    EXPECT_EQ(bits(x.mu), bits(y.mu)) << where;
    EXPECT_EQ(x.rule.is_aa, y.rule.is_aa) << where;
    EXPECT_EQ(x.rule.is_cat, y.rule.is_cat) << where;
    EXPECT_EQ(x.rule.v_aa, y.rule.v_aa) << where;
    EXPECT_EQ(bits(x.rule.c), bits(y.rule.c)) << where;
    EXPECT_EQ(x.rule.v_cat, y.rule.v_cat) << where;
    EXPECT_EQ(x.rule.l_vals, y.rule.l_vals) << where;
    EXPECT_EQ(x.rule.r_vals, y.rule.r_vals) << where;
    ASSERT_EQ(x.rule.rc_weight.size(), y.rule.rc_weight.size()) << where;
    for (auto i1 = x.rule.rc_weight.begin(), i2 = y.rule.rc_weight.begin();
         i1 != x.rule.rc_weight.end(); ++i1, ++i2) {
      EXPECT_EQ(i1->first, i2->first) << where;
      EXPECT_EQ(bits(i1->second), bits(i2->second)) << where;
    }
  }
}

// Owns the level counts that write_tree reads through the prior record.
struct text_setup {
  std::vector<int> K;
  quorle::tree_prior_info pi;
  set_str_conversion conv;
  explicit text_setup(std::vector<int> k) : K(std::move(k)) { pi.K = &K; }
  text_setup(const text_setup&) = delete;
  std::string write(const tree& t) const { return quorle::write_tree(t, pi, conv); }
};

rule_t rc_rule(double c, std::map<int, double> weights) {
  rule_t r;
  r.is_aa = false;
  r.is_cat = false;
  r.c = c;
  r.rc_weight = std::move(weights);
  return r;
}

int pick(RNG& gen, int n) {
  return static_cast<int>(std::floor(gen.uniform(0.0, 1.0) * n));
}

// Doubles of every kind a fit can produce, and some it should never need: ordinary values,
// values with no short decimal form, extremes of magnitude, signed zero, subnormals.
double random_double(RNG& gen) {
  switch (pick(gen, 8)) {
    case 0:
      return gen.uniform(-1.0, 1.0);
    case 1:
      return gen.normal(0.0, 1.0) * std::pow(10.0, pick(gen, 601) - 300);
    case 2:
      return std::ldexp(gen.uniform(0.5, 1.0), pick(gen, 2040) - 1020);
    case 3:
      return 0.1 * pick(gen, 21) - 1.0;
    case 4:
      return -0.0;
    case 5:
      return (pick(gen, 2) ? 1 : -1) * std::ldexp(gen.uniform(0.0, 1.0), -1060);  // subnormal
    case 6:
      return (pick(gen, 2) ? 1 : -1) * DBL_MAX * gen.uniform(0.5, 1.0);
    default:
      return gen.normal(0.0, 0.01);
  }
}

// Grows a tree by births at random leaves with random rules of the three kinds, then gives
// every leaf a random value. Modifier indices stay within R_cont and K.size().
tree random_tree(RNG& gen, int R_cont, const std::vector<int>& K, int births) {
  tree t;
  for (int b = 0; b < births; ++b) {
    std::vector<tree*> bots;
    t.get_bots(bots);
    tree* leaf = bots[pick(gen, static_cast<int>(bots.size()))];
    if (leaf->get_depth() >= 12) continue;
    rule_t rule;
    const int kind = pick(gen, 3);
    if (kind == 0) {
      rule = aa_rule(pick(gen, R_cont), random_double(gen));
    } else if (kind == 1) {
      const int v = pick(gen, static_cast<int>(K.size()));
      std::set<int> left, right;
      for (int level = 0; level < K[v]; ++level) {
        const int side = pick(gen, 3);  // left, right, or in neither set
        if (side == 0) left.insert(level);
        if (side == 1) right.insert(level);
      }
      rule = cat_rule(v, left, right);
    } else {
      std::map<int, double> weights;
      for (int j = 0; j < R_cont; ++j)
        if (pick(gen, 2)) weights[j] = random_double(gen);
      rule = rc_rule(random_double(gen), weights);
    }
    t.birth(leaf->get_nid(), rule);
  }
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* leaf : bots) leaf->mu = random_double(gen);
  return t;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start + 1));
  return lines;
}

const std::vector<int> level_counts = {1, 3, 4, 5, 8, 13};

}  // namespace

// ------------------------------------------------------------------------------ format

TEST(TreeText, DocumentedLinesAreReproducedExactly) {
  text_setup setup({2, 3});
  struct text_case {
    const char* name;
    rule_t rule;
    double left_mu, right_mu;
    std::string text;
  };
  const std::vector<text_case> cases = {
      {"axis-aligned", aa_rule(0, 0.25), -0.1, 0.2,
       "1 r 1 0 0.25 0\n2 m -0.10000000000000000555111512312578 \n"
       "3 m 0.20000000000000001110223024625157 \n"},
      {"categorical", cat_rule(1, {0, 2}, {1}), 1.0, -2.5, "1 r 0 1 1 3 a 4 \n2 m 1 \n3 m -2.5 \n"},
      {"random combination", rc_rule(0.5, {{0, -0.75}, {2, 0.5}}), 0.0, 1e-5,
       "1 r 0 0 0.5 0 -0.75 2 0.5 \n2 m 0 \n"
       "3 m 1.0000000000000000818030539140313e-05 \n"},
  };
  for (const text_case& tc : cases) {
    tree t;
    t.birth(1, tc.rule);
    t.get_ptr(2)->mu = tc.left_mu;
    t.get_ptr(3)->mu = tc.right_mu;
    EXPECT_EQ(setup.write(t), tc.text) << tc.name;
    tree back;
    quorle::read_tree(back, tc.text, setup.conv);
    expect_identical(back, t, tc.name);
  }
  tree leaf;
  leaf.mu = 0.5;
  EXPECT_EQ(setup.write(leaf), "1 m 0.5 \n");
  tree back;
  back.birth(1, aa_rule(0, 0.0));  // replaced by the text
  quorle::read_tree(back, "1 m 0.5 \n", setup.conv);
  expect_identical(back, leaf, "single leaf");
}

TEST(TreeText, HexMasksFollowTheDocumentedExamples) {
  set_str_conversion conv;
  struct mask_case {
    int K;
    std::set<int> levels;
    std::string hex;
  };
  // Digit i covers levels 4i .. 4i+3, level 4i as its most significant bit; floor(K/4) + 1
  // digits.
  const std::vector<mask_case> cases = {
      {3, {0, 2}, "a"},   {3, {1}, "4"},
      {5, {0, 4}, "88"},  {4, {1, 2}, "60"},
      {4, {}, "00"},      {1, {0}, "8"},
      {0, {}, "0"},       {7, {0, 1, 2, 3, 4, 5, 6}, "fe"},
      {9, {8}, "008"},    {12, {3, 7, 11}, "1110"},
      {15, {15}, "0001"},
  };
  for (const mask_case& mc : cases) {
    EXPECT_EQ(quorle::set_to_hex(conv.str_to_hex_lookup, mc.K, mc.levels), mc.hex) << mc.hex;
    EXPECT_EQ(conv.hex_to_set(mc.K, mc.hex), mc.levels) << mc.hex;
  }
  // Levels the mask cannot hold are dropped.
  EXPECT_EQ(quorle::set_to_hex(conv.str_to_hex_lookup, 3, {1, 5, -1}), "4");
  // The lookup tables are the 16 four-bit numerals and their lowercase digits, both ways.
  ASSERT_EQ(conv.str_to_hex_lookup.size(), 16u);
  ASSERT_EQ(conv.hex_to_str_lookup.size(), 16u);
  for (int value = 0; value < 16; ++value) {
    std::string numeral;
    for (int bit = 3; bit >= 0; --bit) numeral += (value >> bit & 1) ? '1' : '0';
    const char digit = "0123456789abcdef"[value];
    EXPECT_EQ(conv.str_to_hex_lookup.at(numeral), digit);
    EXPECT_EQ(conv.hex_to_str_lookup.at(digit), numeral);
  }
}

// ------------------------------------------------------------------------------ round trips

TEST(TreeText, WriteReadWriteIsTheIdentityOnRandomTrees) {
  // 400 random trees of up to 40 births over 3 continuous modifiers and categorical modifiers
  // with 1 to 13 levels; every kind of rule and a wide range of doubles appear.
  text_setup setup(level_counts);
  testing_r::set_seed(71);
  std::set<int> kinds_seen;
  with_rng([&] {
    RNG gen;
    for (int rep = 0; rep < 400; ++rep) {
      const tree t = random_tree(gen, 3, level_counts, pick(gen, 41));
      const std::string text = setup.write(t);
      ASSERT_EQ(text.back(), '\n');
      tree back;
      quorle::read_tree(back, text, setup.conv);
      expect_identical(back, t, "tree " + std::to_string(rep));
      ASSERT_EQ(setup.write(back), text) << "tree " << rep;
      std::vector<const tree*> nodes;
      t.get_nodes(nodes);
      for (const tree* node : nodes)
        if (!node->is_leaf()) kinds_seen.insert(node->rule.is_aa ? 0 : node->rule.is_cat ? 1 : 2);
    }
  });
  EXPECT_EQ(kinds_seen, std::set<int>({0, 1, 2}));
}

TEST(TreeText, ShuffledAndRepeatedLinesGiveTheSameTree) {
  // The lines of a random tree in random order, then again in random order mixed with
  // contradicting lines for the same ids and blank lines: the first line for each id wins.
  text_setup setup(level_counts);
  testing_r::set_seed(72);
  with_rng([&] {
    RNG gen;
    for (int rep = 0; rep < 100; ++rep) {
      const tree t = random_tree(gen, 3, level_counts, 1 + pick(gen, 20));
      const std::vector<std::string> lines = split_lines(setup.write(t));
      auto shuffled = [&](std::vector<std::string> v) {
        for (std::size_t i = v.size(); i > 1; --i)
          std::swap(v[i - 1], v[pick(gen, static_cast<int>(i))]);
        return v;
      };
      std::vector<std::string> later = lines;
      for (const std::string& line : lines) {
        const std::string id = line.substr(0, line.find(' '));
        later.push_back(id +
                        (line.find(" m ") != std::string::npos ? " m 12345 \n" : " r 1 0 0.5 2\n"));
        later.push_back("\n");
      }
      std::string text;
      for (const std::string& line : shuffled(lines)) text += line;
      for (const std::string& line : shuffled(later)) text += line;
      tree back;
      quorle::read_tree(back, text, setup.conv);
      expect_identical(back, t, "tree " + std::to_string(rep));
    }
  });
}

// ------------------------------------------------------------------------------ malformed text

TEST(TreeText, MalformedTextStopsWithTheDocumentedMessages) {
  set_str_conversion conv;
  struct bad_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    std::string message;
  };
  const std::vector<bad_case> cases = {
      {"uppercase mask",
       "1 r 0 1 0 3 A 4 \n2 m 0 \n3 m 0 \n",
       {"[hex_to_set]: character A"},
       "character not found in hex_to_str_lookup!"},
      {"mask with a non-hex character",
       "1 r 0 1 0 3 a g \n2 m 0 \n3 m 0 \n",
       {"[hex_to_set]: character g"},
       "character not found in hex_to_str_lookup!"},
      {"two-digit mask for K = 3",
       "1 r 0 1 0 3 a0 4 \n2 m 0 \n3 m 0 \n",
       {"[hex_to_set]: hex_str = a0 is wrong size",
        "[hex_to_set]: for K = 3 values, hex_str must be of length 1"},
       "hex_str is of wrong size!"},
      {"one-digit mask for K = 4",
       "1 r 0 1 0 4 6 00 \n2 m 0 \n3 m 0 \n",
       {"[hex_to_set]: hex_str = 6 is wrong size",
        "[hex_to_set]: for K = 4 values, hex_str must be of length 2"},
       "hex_str is of wrong size!"},
      {"missing leaf line",
       "1 r 1 0 0.25 0\n2 m 1 \n",
       {"[read_tree]: we didn't read a leaf node with nid3"},
       "mistake in reading in tree"},
      {"missing leaf below a second rule",
       "3 r 1 0 0.5 1\n1 r 1 0 0.25 0\n2 m 1 \n6 m 2 \n",
       {"[read_tree]: we didn't read a leaf node with nid7"},
       "mistake in reading in tree"},
      {"both rule flags",
       "1 r 1 1 0.5 0\n2 m 0 \n3 m 0 \n",
       {},
       "[read tree]: rule cannot be axis-aligned and categorical"},
      {"rule without a parent rule",
       "1 m 0 \n2 r 1 0 0.5 0\n4 m 0 \n5 m 0 \n",
       {"Trying birth at node w/ id 2 but pointer is invalid!"},
       "[birth]: invalid pointer to node!"},
  };
  for (const bad_case& bc : cases) {
    capture_console console;
    tree t;
    const std::string message = stop_message([&] { quorle::read_tree(t, bc.text, conv); });
    EXPECT_EQ(message, bc.message) << bc.name;
    EXPECT_EQ(console.lines(), bc.lines) << bc.name;
  }
}

TEST(TreeText, WritingARuleWithBothFlagsStops) {
  text_setup setup({3});
  tree t;
  rule_t both = aa_rule(0, 0.5);
  both.is_cat = true;
  t.birth(1, both);
  EXPECT_EQ(stop_message([&] { setup.write(t); }),
            "[write tree]: rule cannot be both axis-aligned and categorical!");
}

TEST(TreeText, GarbageEitherParsesOrThrows) {
  // Random byte strings (over all bytes and over the format's own alphabet) and mutations of
  // valid texts (byte substitutions, insertions, deletions, line swaps). Run in-process: any
  // crash or hang ends the test binary. Each input must parse or throw a std::exception; what
  // parses must also write back and re-read to the same text.
  text_setup setup(std::vector<int>(16, 40));  // room for any v_cat a valid mutation keeps
  const std::string alphabet = "0123456789 \n\nmmrr..--e+abcdefA xnia";
  int parsed = 0, thrown = 0;
  testing_r::set_seed(73);
  capture_console console;  // the diagnostics of thousands of failures
  auto attempt = [&](const std::string& text) {
    tree t;
    try {
      quorle::read_tree(t, text, setup.conv);
    } catch (const std::exception&) {
      ++thrown;
      return;
    }
    ++parsed;
    std::string written;
    try {
      written = setup.write(t);  // may name a categorical modifier beyond the 16 given
    } catch (const std::exception&) {
      return;
    }
    tree again;
    quorle::read_tree(again, written, setup.conv);
    EXPECT_EQ(setup.write(again), written) << "input: " << text;
  };
  with_rng([&] {
    RNG gen;
    for (int rep = 0; rep < 1200; ++rep) {
      std::string text;
      const int length = pick(gen, 80);
      const bool any_byte = rep % 2 == 0;
      for (int i = 0; i < length; ++i)
        text += any_byte ? static_cast<char>(pick(gen, 256))
                         : alphabet[pick(gen, static_cast<int>(alphabet.size()))];
      attempt(text);
    }
    for (int rep = 0; rep < 1800; ++rep) {
      std::string text = setup.write(random_tree(gen, 3, level_counts, 1 + pick(gen, 12)));
      const int edits = 1 + pick(gen, 4);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = pick(gen, static_cast<int>(text.size()));
        const char c = alphabet[pick(gen, static_cast<int>(alphabet.size()))];
        switch (pick(gen, 4)) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + at, c);
            break;
          case 2:
            text.erase(at, 1 + pick(gen, 6));
            break;
          default: {
            const std::vector<std::string> lines = split_lines(text);
            if (lines.size() < 2) break;
            text.clear();
            const int drop = pick(gen, static_cast<int>(lines.size()));
            for (int i = 0; i < static_cast<int>(lines.size()); ++i)
              if (i != drop) text += lines[i];
          }
        }
      }
      attempt(text);
    }
  });
  EXPECT_GT(parsed, 0);
  EXPECT_GT(thrown, 0);
  RecordProperty("parsed", parsed);
  RecordProperty("thrown", thrown);
}

// ------------------------------------------------------------------------------ modifiers

TEST(TreeText, CheckTreeModifiersStopsForIndicesOutsideTheData) {
  // Data with 3 continuous and 2 categorical modifiers; the offending rule sits at node 6.
  struct modifier_case {
    const char* name;
    rule_t rule;
    bool ok;
  };
  const std::vector<modifier_case> cases = {
      {"continuous in range", aa_rule(2, 0.1), true},
      {"continuous past the end", aa_rule(3, 0.1), false},
      {"negative continuous", aa_rule(-1, 0.1), false},
      {"categorical in range", cat_rule(1, {0}, {1}), true},
      {"categorical past the end", cat_rule(2, {0}, {1}), false},
      {"negative categorical", cat_rule(-1, {0}, {1}), false},
      {"combination in range", rc_rule(0.0, {{0, 0.5}, {2, -0.5}}), true},
      {"combination past the end", rc_rule(0.0, {{0, 0.5}, {3, -0.5}}), false},
      {"combination with a negative index", rc_rule(0.0, {{-1, 0.5}, {1, -0.5}}), false},
  };
  for (const modifier_case& mc : cases) {
    tree t;
    t.birth(1, aa_rule(0, 0.0));
    t.birth(3, cat_rule(0, {0, 1}, {2}));
    t.birth(6, mc.rule);
    if (mc.ok) {
      EXPECT_NO_THROW(quorle::check_tree_modifiers(t, 3, 2)) << mc.name;
    } else {
      const std::string message = stop_message([&] { quorle::check_tree_modifiers(t, 3, 2); });
      EXPECT_NE(message.find("splits on a modifier that the data do not have"), std::string::npos)
          << mc.name << ": " << message;
      EXPECT_NE(message.find("node 6"), std::string::npos) << mc.name << ": " << message;
    }
  }
  // Without categorical modifiers any categorical rule is out of range; a single leaf is not.
  tree t;
  t.birth(1, cat_rule(0, {0}, {1}));
  EXPECT_NE(stop_message([&] { quorle::check_tree_modifiers(t, 2, 0); }).find("node 1"),
            std::string::npos);
  EXPECT_NO_THROW(quorle::check_tree_modifiers(tree(), 0, 0));
}

// ------------------------------------------------------------------------------ stored levels

namespace {

// Reads `text` with its level counts and checks its categorical rules against `seen`; returns
// the stop message, or "" when the tree is accepted.
std::string level_check(const std::string& text, quorle::stored_level_map& seen) {
  set_str_conversion conv;
  tree t;
  std::map<int, int> level_counts;
  quorle::read_tree(t, text, conv, &level_counts);
  try {
    quorle::check_tree_levels(t, level_counts, seen);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(TreeText, LevelCheckRefusesRulesThatLeaveALevelUnrouted) {
  // One categorical modifier with K = 7 levels 0 .. 6; level 4i + k is bit k (from the left)
  // of mask digit i. Node 2 lies below the root's left side.
  const std::string leaves = "2 m 1 \n3 m 2 \n";
  auto below = [](const std::string& root, const std::string& node2) {
    return root + node2 + "3 m 3 \n4 m 1 \n5 m 2 \n";
  };
  struct level_case {
    const char* name;
    std::string text;
    std::string refusal;  // part of the message, "" when accepted
  };
  const std::vector<level_case> cases = {
      {"the issue's line: level 6 in both sets", "1 r 0 1 0 7 ca 02 \n" + leaves,
       "level 6 is in both level sets"},
      {"levels 2 .. 5 in neither set at the root", "1 r 0 1 0 7 c0 02 \n" + leaves,
       "its level sets hold 3 levels, but K = 7"},
      {"nothing sent left", "1 r 0 1 0 7 00 fe \n" + leaves, "it sends no level left"},
      {"K = 1", "1 r 0 1 0 1 8 4 \n" + leaves, "a split needs at least 2 levels"},
      {"K = -3 (a one-digit mask)", "1 r 0 1 0 -3 8 4 \n" + leaves,
       "a split needs at least 2 levels"},
      {"level 2 reaches node 2 but is in neither set",
       below("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 7 80 40 \n"),
       "level 2 can reach this node but is in neither level set"},
      {"node 2 names level 7, which the modifier does not have",
       below("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 7 80 61 \n"), "level 7 is not one of the levels"},
      {"node 2 with another K", below("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 6 80 60 \n"),
       "K = 6, but other rules on this modifier have K = 7"},
      {"the open levels split at node 2", below("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 7 80 60 \n"),
       ""},
      {"one open level: all levels split at node 2",
       below("1 r 0 1 0 7 80 7e \n", "2 r 0 1 0 7 e0 1e \n"), ""},
      {"another modifier in between", below("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 1 3 a 4 \n"), ""},
      {"a level left open two rules up",
       "1 r 0 1 0 7 e0 1e \n2 r 1 0 0.5 0\n3 m 0 \n4 r 0 1 0 7 80 40 \n5 m 0 \n8 m 0 \n9 m 0 \n",
       "level 2 can reach this node"},
  };
  for (const level_case& lc : cases) {
    quorle::stored_level_map seen;
    const std::string message = level_check(lc.text, seen);
    if (lc.refusal.empty()) {
      EXPECT_EQ(message, "") << lc.name;
    } else {
      EXPECT_NE(message.find(lc.refusal), std::string::npos) << lc.name << ": " << message;
      EXPECT_NE(message.find("categorical modifier 1"), std::string::npos) << lc.name;
    }
  }
}

TEST(TreeText, LevelCheckNeedsAllTreesToAgreeOnEachModifier) {
  const std::string leaves = "2 m 1 \n3 m 2 \n";
  quorle::stored_level_map seen;
  ASSERT_EQ(level_check("1 r 0 1 0 7 e0 1e \n" + leaves, seen), "");
  ASSERT_EQ(level_check("1 r 0 1 0 7 80 7e \n" + leaves, seen), "");  // the same seven levels
  EXPECT_NE(level_check("1 r 0 1 0 7 e0 1f \n" + leaves, seen).find("level 7 is not one"),
            std::string::npos);
  EXPECT_NE(level_check("1 r 0 1 0 7 e0 1c \n" + leaves, seen).find("level 6 can reach"),
            std::string::npos);
  EXPECT_NE(level_check("1 r 0 1 0 6 e0 1c \n" + leaves, seen).find("K = 6"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.at(0).K, 7);
  EXPECT_EQ(seen.at(0).levels, std::set<int>({0, 1, 2, 3, 4, 5, 6}));
}

TEST(TreeText, StoredTreeReaderAcceptsWhatTheWriterWritesForSampledRules) {
  // Rules drawn as a sampler draws them: at every node the levels its ancestors leave open are
  // split (all levels when fewer than two are open), so the writer's text always passes.
  const std::vector<int> K = {5, 9};
  text_setup setup(K);
  quorle::stored_tree_reader reader(2, 2);
  testing_r::set_seed(74);
  with_rng([&] {
    RNG gen;
    for (int rep = 0; rep < 300; ++rep) {
      tree t;
      for (int b = 0, births = 1 + pick(gen, 15); b < births; ++b) {
        std::vector<tree*> bots;
        t.get_bots(bots);
        tree* leaf = bots[pick(gen, static_cast<int>(bots.size()))];
        const int v = pick(gen, 3) - 1;  // -1: axis-aligned, else categorical modifier v
        if (v < 0) {
          t.birth(leaf->get_nid(), aa_rule(pick(gen, 2), gen.uniform(-1.0, 1.0)));
          continue;
        }
        std::set<int> open;
        for (int level = 0; level < K[v]; ++level) open.insert(level);
        leaf->get_rg_cat(v, open);
        if (open.size() < 2)
          for (int level = 0; level < K[v]; ++level) open.insert(level);
        std::set<int> left, right;
        while (left.empty() || right.empty()) {
          left.clear();
          right.clear();
          for (int level : open) (gen.uniform(0.0, 1.0) < 0.5 ? left : right).insert(level);
        }
        t.birth(leaf->get_nid(), cat_rule(v, left, right));
      }
      tree back;
      EXPECT_NO_THROW(reader.read(back, setup.write(t))) << setup.write(t);
    }
  });
}
