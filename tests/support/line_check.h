#pragma once
// Test helpers: split machine text into lines, parse one key=value line with
// the quoting rules of the log lines, and read CSV files back.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/text_lines.h"

namespace fsm_test {

struct KvLine {
  std::string head;  // text before the first ": "
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::string> map;
  [[nodiscard]] std::string at(const std::string& key) const {
    auto it = map.find(key);
    return it == map.end() ? std::string("<missing:" + key + ">") : it->second;
  }
};

inline bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Parses "<head>: k=v k=\"quoted value\" ..."; empty when the line breaks the
// rules (a key not made of letters, digits and underscores, an unterminated
// quote, a space that does not separate two pairs, a duplicated key).
inline std::optional<KvLine> parse_kv_line(const std::string& line) {
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  KvLine out;
  out.head = line.substr(0, colon);
  size_t i = colon + 2;
  while (i < line.size()) {
    size_t eq = i;
    while (eq < line.size() && is_key_char(line[eq])) ++eq;
    if (eq == i || eq >= line.size() || line[eq] != '=') return std::nullopt;
    std::string key = line.substr(i, eq - i);
    size_t v = eq + 1;
    std::string value;
    if (v < line.size() && line[v] == '"') {
      const size_t close = line.find('"', v + 1);
      if (close == std::string::npos) return std::nullopt;
      value = line.substr(v, close - v + 1);
      i = close + 1;
    } else {
      const size_t space = line.find(' ', v);
      const size_t end = space == std::string::npos ? line.size() : space;
      value = line.substr(v, end - v);
      if (value.find('"') != std::string::npos) return std::nullopt;
      i = end;
    }
    if (i < line.size()) {
      if (line[i] != ' ' || i + 1 >= line.size()) return std::nullopt;
      ++i;
    }
    if (out.map.count(key) != 0) return std::nullopt;
    out.map[key] = value;
    out.pairs.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The lines of a machine text: every one must end with a line feed.
inline std::vector<std::string> split_lines(const std::string& text) {
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << text;
  }
  return duv_test::lines_of(text);
}

// Each line of the text parses as key=value; returns the parsed lines.
inline std::vector<KvLine> parse_all(const std::string& text) {
  std::vector<KvLine> out;
  for (const std::string& line : split_lines(text)) {
    auto parsed = parse_kv_line(line);
    EXPECT_TRUE(parsed.has_value()) << "not key=value: " << line;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

inline std::string q(const std::string& text) { return "\"" + text + "\""; }

// Rows of a comma-separated text file (no quoting is used by the writers).
inline std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream cells_in(line);
    while (std::getline(cells_in, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

}  // namespace fsm_test
