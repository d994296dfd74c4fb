// What the "Velmo OskaPump Property" page does, apart from its form: it shows the file name
// when it opens and hands a chosen "TP Streams" (*.tp) file to the push source.
#pragma once

#include <string>

#include "pump/ipump.h"

namespace pump {

class PumpPage {
 public:
  static constexpr const char* kFilterText = "TP Streams";
  static constexpr const char* kFilterPattern = "*.tp";

  explicit PumpPage(IPump* pump) : pump_(pump) {}
  // The name shown in the page's text field (control 1001).
  std::string Activate();
  // The file dialog's choice (an existing file): shown and passed on; false when it does not
  // exist.
  bool Choose(const std::string& path);

 private:
  IPump* pump_;
};

}  // namespace pump
