// Numbered text lines for the text file tests: a text of "Line 01", "Line 02", ... and the numbers read
// back from a printed page, so that which lines landed on which page can be compared.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velm::test {

// "Line 01" ... "Line <count>", one a line.
inline std::string NumberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "Line %02d\n", i);
    text += line;
  }
  return text;
}

// The numbers of the "Line NN" texts on a printed page, in reading order.
inline std::vector<int> NumbersOn(const std::string& pageText) {
  std::vector<int> numbers;
  for (std::size_t at = pageText.find("Line "); at != std::string::npos; at = pageText.find("Line ", at + 1))
    numbers.push_back(std::stoi(pageText.substr(at + 5, 2)));
  return numbers;
}

// first, first + 1, ..., last.
inline std::vector<int> Range(int first, int last) {
  std::vector<int> numbers;
  for (int i = first; i <= last; ++i) numbers.push_back(i);
  return numbers;
}

}  // namespace velm::test
