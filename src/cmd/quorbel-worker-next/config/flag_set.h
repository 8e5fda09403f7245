// Command-line flags parsed the way the Go flag package parses them, with the same
// messages and usage listing, so the Manager and users see one familiar form.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cmd {

// "flag: help requested": -h or -help was given; the usage listing was written.
extern const base::Error ErrHelp;

class flagSet {
 public:
  explicit flagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag that stores into *target, which starts as `defaultValue`. A
  // secret flag's default is left out of the usage listing.
  void String(std::string* target, std::string name, std::string defaultValue, std::string help,
              bool secret = false);
  void Duration(std::chrono::nanoseconds* target, std::string name,
                std::chrono::nanoseconds defaultValue, std::string help);

  // Reads flags from the front of `arguments` ("-name value", "-name=value", one or
  // two dashes) until the first argument that is not a flag or after a lone "--";
  // the rest is ignored. On failure its message (unless it is ErrHelp) and the usage
  // listing are appended to *diagnostics, and the failure is "flag provided but not
  // defined: -x", "flag needs an argument: -x", "invalid value \"v\" for flag -x:
  // parse error", "bad flag syntax: ..." or ErrHelp.
  base::Error Parse(const std::vector<std::string>& arguments, std::string* diagnostics);

  // "Usage of <name>:" and each flag in name order with its help and default.
  std::string Usage() const;

 private:
  struct flag {
    std::string Name;
    std::string Help;
    std::string ValueName;  // "string" or "duration".
    std::string DefaultText;
    bool QuoteDefault = false;
    bool ShowDefault = true;
    std::function<base::Error(const std::string& value)> Set;
  };

  const flag* find(const std::string& name) const;
  base::Error parseOne(const std::vector<std::string>& arguments, std::size_t& next, bool& done);

  std::string name_;
  std::vector<flag> flags_;
};

}  // namespace cmd
