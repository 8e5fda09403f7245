/*
 * Keeps each defined flag as a record holding its help, its default text and a setter closure that
 * writes straight into the caller's variable, so defining a flag also stores its default there.
 * Parse walks the arguments through parseOne, which advances a shared index and raises a done flag
 * at the first non-flag or after "--". Any failure stops the walk and appends the usage listing.
 * Flags must be defined before Parse is called, and each target pointer must outlive the set.
 */
#include "cmd/quorbel-worker-next/config/flag_set.h"

#include <algorithm>

#include "base/sprintf.h"
#include "base/text/duration.h"

namespace cmd {

// Parse compares failures against this value, so callers can tell a help request from a real
// fault.
const base::Error ErrHelp = base::Sentinel("flag: help requested");

namespace {

// Every unparsable duration reads the same, as the Go flag package words it.
const base::Error errParse = base::Sentinel("parse error");

}  // namespace

// The default is stored at once, so the target holds it even when Parse never sees the flag or
// fails before reaching it. A secret flag's DefaultText is still kept; only ShowDefault hides it.
void flagSet::String(std::string* target, std::string name, std::string defaultValue,
                     std::string help, bool secret) {
  *target = defaultValue;
  flags_.push_back({.Name = std::move(name),
                    .Help = std::move(help),
                    .ValueName = "string",
                    .DefaultText = std::move(defaultValue),
                    .QuoteDefault = true,
                    .ShowDefault = !secret,
                    .Set = [target](const std::string& value) -> base::Error {
                      *target = value;
                      return nullptr;
                    }});
}

void flagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds defaultValue, std::string help) {
  *target = defaultValue;
  // The default's text comes from base::FormatDuration, so a zero default prints as "0s", which
  // Usage counts as no default.
  flags_.push_back({.Name = std::move(name),
                    .Help = std::move(help),
                    .ValueName = "duration",
                    .DefaultText = base::FormatDuration(defaultValue),
                    .Set = [target](const std::string& value) -> base::Error {
                      auto parsed = base::ParseDuration(value);
                      // Every parse failure becomes the one errParse sentinel and the parser's own
                      // error is dropped, so the message ends ": parse error".
                      if (!parsed) return errParse;
                      *target = *parsed;
                      return nullptr;
                    }});
}

// A linear search that returns the first flag of that name, so a name defined twice leaves the
// later definition unreachable.
const flagSet::flag* flagSet::find(const std::string& name) const {
  for (const flag& candidate : flags_)
    if (candidate.Name == name) return &candidate;
  return nullptr;
}

// A clean stop at a non-flag or after "--" returns null and appends nothing to diagnostics.
base::Error flagSet::Parse(const std::vector<std::string>& arguments, std::string* diagnostics) {
  std::size_t next = 0;
  bool done = false;
  while (!done && next < arguments.size()) {
    base::Error err = parseOne(arguments, next, done);
    if (!err) continue;
    // ErrHelp gets only the usage listing and not its own message, since help is a request rather
    // than a fault.
    if (err != ErrHelp) *diagnostics += err.message() + "\n";
    *diagnostics += Usage();
    return err;
  }
  return nullptr;
}

base::Error flagSet::parseOne(const std::vector<std::string>& arguments, std::size_t& next,
                              bool& done) {
  const std::string& argument = arguments[next];
  // A lone "-" or anything not starting with '-' is the first non-flag; it ends parsing and is not
  // consumed.
  if (argument.size() < 2 || argument[0] != '-') {
    done = true;
    return nullptr;
  }
  std::size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    if (argument.size() == 2) {  // "--" ends the flags and is consumed.
      ++next;
      done = true;
      return nullptr;
    }
  }
  std::string name = argument.substr(dashes);
  // Three dashes ("---x") or a name starting with '=' ("-=v") is bad syntax.
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return base::Errorf("bad flag syntax: %s", argument);
  // The flag is consumed before lookup, and for "-name value" the value is consumed below.
  // Example: ["-root", "/w", "rest"] sets root to "/w" and stops at "rest" with next at 2.
  ++next;
  bool hasValue = false;
  std::string value;
  if (std::size_t equals = name.find('='); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
    hasValue = true;
  }
  const flag* found = find(name);
  if (found == nullptr) {
    // -h and -help mean help only when no flag of that name is defined.
    if (name == "help" || name == "h") return ErrHelp;
    return base::Errorf("flag provided but not defined: -%s", name);
  }
  if (!hasValue) {
    // Every flag takes a value, so a trailing "-name" fails, while "-name=" with an empty value is
    // accepted.
    if (next >= arguments.size()) return base::Errorf("flag needs an argument: -%s", name);
    value = arguments[next++];
  }
  if (base::Error err = found->Set(value))
    return base::Errorf("invalid value %q for flag -%s: %v", value, name, err);
  return nullptr;
}

// Sorts pointers into flags_ rather than copies; they stay valid because flags_ does not change
// during this call.
std::string flagSet::Usage() const {
  std::vector<const flag*> sorted;
  for (const flag& each : flags_) sorted.push_back(&each);
  std::sort(sorted.begin(), sorted.end(),
            [](const flag* a, const flag* b) { return a->Name < b->Name; });
  std::string text = base::Sprintf("Usage of %s:\n", name_);
  for (const flag* each : sorted) {
    text += base::Sprintf("  -%s %s\n    \t%s", each->Name, each->ValueName, each->Help);
    // Empty and "0s" defaults count as zero and are not shown, so a string flag defaulting to ""
    // lists no default.
    bool zero = each->DefaultText.empty() || each->DefaultText == "0s";
    if (each->ShowDefault && !zero)
      text += each->QuoteDefault ? base::Sprintf(" (default %q)", each->DefaultText)
                                 : base::Sprintf(" (default %s)", each->DefaultText);
    text += "\n";
  }
  return text;
}

}  // namespace cmd
