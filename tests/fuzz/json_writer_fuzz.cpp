// The JSON writers on any value, and the request reader on any text: request-shaped values the reader accepts,
// and built values with any bytes in strings, any numbers and deep nesting.
// The compact writer writes what the library's dump writes (where dump can
// still recurse), its text parses back to the same value (strings that were
// not valid UTF-8 come back valid), and writing the text read back gives the
// same text; each string is written as dump writes it, and inside a string
// exactly as dump escapes its text; the writer of tool results writes the
// indented text of a valid result, or fails on an invalid one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "compact_json.h"
#include "fuzz_check.h"
#include "mcp/dispatch.h"
#include "mcp/json_reader.h"
#include "mcp/json_writer.h"

using namespace morvane;
using fuzz::compact_json;
using nlohmann::json;

namespace {

// Deeper values are only written by the iterative writer; the library's own
// dump, the reference here, recurses.
constexpr std::size_t kDumpDepth = 200;

struct Shape {
  std::size_t depth = 0;
  bool valid_text = true;     // every string and key is valid UTF-8
  bool finite = true;         // no NaN or infinity
  std::vector<const std::string*> strings;
};

Shape shape_of(const json& v) {
  Shape s;
  std::vector<std::pair<const json*, std::size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    s.depth = std::max(s.depth, depth);
    if (node->is_string()) {
      const std::string& text = node->get_ref<const std::string&>();
      s.valid_text = s.valid_text && is_valid_utf8(text);
      if (s.strings.size() < 64) s.strings.push_back(&text);
    } else if (node->is_number_float()) {
      s.finite = s.finite && std::isfinite(node->get<double>());
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        s.valid_text = s.valid_text && is_valid_utf8(it.key());
        stack.emplace_back(&it.value(), depth + 1);
      }
    } else if (node->is_array()) {
      for (const json& child : *node) stack.emplace_back(&child, depth + 1);
    }
  }
  return s;
}

// Equal values, numbers compared by value whatever their kind; without recursion.
bool same_value(const json& a, const json& b) {
  std::vector<std::pair<const json*, const json*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->is_number() && y->is_number()) {
      if (x->is_number_float() || y->is_number_float()) {
        if (x->get<double>() != y->get<double>()) return false;
      } else if (x->is_number_unsigned() || y->is_number_unsigned()) {
        if (x->get<std::int64_t>() < 0 && !x->is_number_unsigned()) return false;
        if (y->get<std::int64_t>() < 0 && !y->is_number_unsigned()) return false;
        if (x->get<std::uint64_t>() != y->get<std::uint64_t>()) return false;
      } else if (x->get<std::int64_t>() != y->get<std::int64_t>()) {
        return false;
      }
      continue;
    }
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto it = x->begin(), jt = y->begin(); it != x->end(); ++it, ++jt) {
        if (it.key() != jt.key()) return false;
        stack.emplace_back(&it.value(), &jt.value());
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) stack.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// A value built from the input: any bytes in string values, every kind of number.
json build(FuzzedDataProvider& in) {
  json root = json::array();
  std::vector<json*> open{&root};
  while (in.remaining_bytes() > 0 && !open.empty()) {
    json& parent = *open.back();
    json child;
    switch (in.ConsumeIntegralInRange(0, 10)) {
      case 0: open.pop_back(); continue;
      case 1: child = nullptr; break;
      case 2: child = in.ConsumeBool(); break;
      case 3: child = in.ConsumeIntegral<std::int64_t>(); break;
      case 4: child = in.ConsumeIntegral<std::uint64_t>(); break;
      case 5: {
        double d;
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        child = d;
        break;
      }
      case 6: case 7: child = in.ConsumeRandomLengthString(64); break;
      case 8: child = json::array(); break;
      default: child = json::object(); break;
    }
    json* placed;
    if (parent.is_array()) {
      parent.push_back(std::move(child));
      placed = &parent.back();
    } else {
      // Member names are valid text, as every name the server writes is: two
      // names that differ only in broken bytes would become one when written.
      placed = &parent[utf8_lossy(in.ConsumeRandomLengthString(16))];
      *placed = std::move(child);
    }
    if (placed->is_structured() && open.size() < 100000) open.push_back(placed);
  }
  return root;
}

void check_string(std::string_view s) {
  const std::string dumped = json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out = "x";
  JsonWriter plain(out);
  plain.value(s);
  FUZZ_CHECK(out == "x" + dumped, "a string is written as dump writes it");

  // The same string inside another string: the text dump gives for the
  // written string, escaped once more.
  std::string outer;
  JsonWriter enclosing(outer);
  enclosing.begin_string();
  JsonWriter inner(outer, {.form = JsonWriter::Form::InString});
  inner.value(s);
  enclosing.end_string();
  FUZZ_CHECK(outer == json(dumped).dump(), "a string inside a string is escaped once more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  json value;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    value = json::parse(rest.begin(), rest.end(), nullptr, false);
    const json ours = read_json(rest);
    FUZZ_CHECK(ours.is_discarded() == value.is_discarded() && (value.is_discarded() || ours == value),
               "the request reader reads what the library reads");
    if (value.is_discarded()) value = std::string(rest);
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    value = build(in);
  }
  const Shape shape = shape_of(value);

  const std::string text = compact_json(value);
  FUZZ_CHECK(is_valid_utf8(text), "compact JSON is valid UTF-8");
  for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "compact JSON is one line");
  if (shape.depth <= kDumpDepth) {
    FUZZ_CHECK(text == value.dump(-1, ' ', false, json::error_handler_t::replace), "compact_json writes as dump");
  }
  const json back = json::parse(text, nullptr, false);
  FUZZ_CHECK(!back.is_discarded(), "compact JSON parses");
  FUZZ_CHECK(compact_json(back) == text, "the text read back writes the same text");
  if (shape.valid_text && shape.finite) FUZZ_CHECK(same_value(back, value), "compact JSON reads back the same value");

  check_string(rest);
  for (const std::string* s : shape.strings) check_string(*s);

  if (shape.depth <= kDumpDepth) {
    std::string rendered;
    JsonWriter result = result_writer(rendered, JsonWriter::Form::Plain);
    result.tree(value);
    if (shape.valid_text) {
      FUZZ_CHECK(!result.failed() && rendered == value.dump(2), "a valid result is written indented");
      const json again = json::parse(rendered, nullptr, false);
      FUZZ_CHECK(!again.is_discarded() && compact_json(again) == text, "the indented text reads back the same");
    } else {
      FUZZ_CHECK(result.failed(), "a result with invalid text fails");
    }
  }
  return 0;
}
