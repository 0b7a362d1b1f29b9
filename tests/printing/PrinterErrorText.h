// The text of the EPrinter that an action raises, for tests of the printer device's error texts.
#pragma once

#include <string>

#include "printing/HarPrinters.h"

namespace velm::test {

template <class F>
std::string ErrorOf(F&& action) {
  try {
    action();
  } catch (const EPrinter& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace velm::test
