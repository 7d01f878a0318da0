#pragma once

#include <string>

namespace tidewell::audit {

// One key and its value in an action record ("key=<quoted value>").
struct Field {
  std::string key;
  std::string value;

  bool operator==(const Field&) const = default;
};

}  // namespace tidewell::audit
