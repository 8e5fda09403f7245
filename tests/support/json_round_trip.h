// The round-trip check every record with a declared JSON form gets: a value with
// every member set to something other than its default is encoded, read back and
// compared, so a member left out of the declaration (or read under another key)
// fails.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace testsupport {

// `full` should set every member the form declares; a member it leaves at its default
// cannot show a gap. For a record with WriteJSON/FromJSON.
template <class Record>
void ExpectJSONRoundTrip(const Record& full) {
  EXPECT_FALSE(full == Record{}) << "the fixture sets no member";
  base::json::Writer writer;
  full.WriteJSON(writer);
  std::string bytes = writer.Take();
  base::Result<nlohmann::json> parsed = base::json::Parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  base::Result<Record> decoded = Record::FromJSON(*parsed);
  ASSERT_TRUE(decoded) << decoded.error().message() << "\n" << bytes;
  EXPECT_TRUE(*decoded == full) << bytes;
}

}  // namespace testsupport
