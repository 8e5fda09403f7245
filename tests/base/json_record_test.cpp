/*
 * Tests the record codec: Object<T>() builds, in a constexpr chain, members that tie a key to a
 * pointer to member. Field is always written, OmitEmpty is skipped when empty, ReadOnly is read
 * but never written, and each can take an optional codec. Encode writes members in declaration
 * order, while Decode and Read fill them from a parsed nlohmann::json, with errors prefixed by the
 * path of field, element index or map key. A nested record works either by passing its Object form
 * as the codec or by giving its type WriteJSON and FromJSON, and any struct with a Read, plus a
 * Write if it is written, can serve as a codec.
 */
#include "base/json/record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace base::json {
namespace {

// A nested record without methods of its own: its form is passed as the codec.
struct Origin {
  std::string Host{};
  // A 32-bit member, so an integer that fits int64 but not this type is refused with the "as an
  // integer" message.
  std::int32_t Port = 0;
  bool operator==(const Origin&) const = default;
};

// Origin has no methods, so Sample's "where" member must be given this form as its codec.
constexpr auto kOriginJSON =
    Object<Origin>().Field("host", &Origin::Host).Field("port", &Origin::Port);

// A nested record that offers WriteJSON/FromJSON, found by its type.
struct Tag {
  std::string Name{};
  void WriteJSON(Writer& writer) const;
  static base::Result<Tag> FromJSON(const nlohmann::json& value);
  bool operator==(const Tag&) const = default;
};

constexpr auto kTagJSON = Object<Tag>().Field("name", &Tag::Name);
void Tag::WriteJSON(Writer& writer) const { kTagJSON.Write(writer, *this); }
// Sample names no codec for Tags or Primary, so these methods are found by type. The error from
// Decode keeps its own "json: " prefix, which is why the nested row reads "element 0: json: field
// "name"".
base::Result<Tag> Tag::FromJSON(const nlohmann::json& value) { return kTagJSON.Decode(value); }

// Accepts only upper-case texts and reads them lower-cased: a codec with extra rules.
struct shoutCodec {
  void Write(Writer& writer, const std::string& text) const { writer.String(text); }
  // Each byte must be A to Z and is shifted down to lower case by its offset from 'A'. An empty
  // text passes the loop and is accepted. out is assigned only after the whole text passes, so a
  // refusal leaves it unchanged.
  base::Error Read(const nlohmann::json& value, std::string& out) const {
    if (!value.is_string()) return WrongType("a string", value);
    std::string text = value.get<std::string>();
    for (char& c : text) {
      if (c < 'A' || c > 'Z') return base::New("not upper case");
      c = static_cast<char>(c - 'A' + 'a');
    }
    out = text;
    return nullptr;
  }
};

// Read only: the codec needs no Write.
struct tokenCodec {
  base::Error Read(const nlohmann::json& value, std::string& out) const {
    // Delegates to the built-in string codec, so its messages match a plain string field, as the
    // ReadOnlyWrongType row shows.
    return Codec<std::string>().Read(value, out);
  }
};

struct Sample {
  std::string Token{};
  std::string ID{};
  std::string Note{};
  bool Flag = false;
  std::int64_t Count = 0;
  std::uint64_t Sequence = 0;
  double Ratio = 0;
  std::optional<std::int64_t> ExitCode{};
  std::vector<std::string> Labels{};
  std::optional<std::vector<std::string>> Models{};
  std::map<std::string, std::vector<std::string>> Levels{};
  Origin Where{};
  std::vector<Tag> Tags{};
  std::optional<Tag> Primary{};
  // Held as a raw json value. nlohmann keeps object keys sorted, so "a" is written before "z",
  // just as the std::map Levels writes "m1" before "m2".
  nlohmann::json Payload{};
  std::string Loud{};
  bool operator==(const Sample&) const = default;
};

// Token is read only, through tokenCodec. Where uses kOriginJSON, Loud uses shoutCodec, and every
// other member uses the codec found by its type.
constexpr auto kSampleJSON = Object<Sample>()
                                 .ReadOnly("token", &Sample::Token, tokenCodec{})
                                 .Field("id", &Sample::ID)
                                 .OmitEmpty("note", &Sample::Note)
                                 .OmitEmpty("flag", &Sample::Flag)
                                 .Field("count", &Sample::Count)
                                 .OmitEmpty("sequence", &Sample::Sequence)
                                 .Field("ratio", &Sample::Ratio)
                                 .Field("exit_code", &Sample::ExitCode)
                                 .OmitEmpty("labels", &Sample::Labels)
                                 .Field("models", &Sample::Models)
                                 .OmitEmpty("levels", &Sample::Levels)
                                 .Field("where", &Sample::Where, kOriginJSON)
                                 .OmitEmpty("tags", &Sample::Tags)
                                 .Field("primary", &Sample::Primary)
                                 .OmitEmpty("payload", &Sample::Payload)
                                 .OmitEmpty("loud", &Sample::Loud, shoutCodec{});

// Every member is non-empty, so nothing is omitted: Sequence sits at the uint64 maximum, ID holds
// < and > for HTML escaping, and Loud is upper case so shoutCodec accepts it on reading.
Sample fullSample() {
  Sample sample;
  sample.ID = "s<1>";
  sample.Note = "n";
  sample.Flag = true;
  sample.Count = -3;
  sample.Sequence = 18446744073709551615u;
  sample.Ratio = 1.5;
  sample.ExitCode = 2;
  sample.Labels = {"b", "a"};
  sample.Models = std::vector<std::string>{};
  sample.Levels = {{"m2", {}}, {"m1", {"low", "high"}}};
  sample.Where = {"example.test", 443};
  sample.Tags = {{"x"}, {"y"}};
  sample.Primary = Tag{"p"};
  sample.Payload = nlohmann::json{{"z", 1}, {"a", true}};
  sample.Loud = "HI";
  return sample;
}

nlohmann::json parsed(std::string_view text) {
  auto value = Parse(text);
  EXPECT_TRUE(value) << value.error().message();
  return value ? *value : nlohmann::json();
}

TEST(JsonRecordWriteTest, EmptyRecordKeepsAlwaysMembersAndNulls) {
  // Field members are always written, with empty optionals as null and the nested Origin in full.
  // OmitEmpty members that are empty are skipped (a false flag, a zero sequence, empty containers,
  // a null payload, an empty text), and token is never written.
  EXPECT_EQ(kSampleJSON.Encode(Sample{}),
            R"({"id":"","count":0,"ratio":0,"exit_code":null,"models":null,)"
            R"("where":{"host":"","port":0},"primary":null})");
}

TEST(JsonRecordWriteTest, FullRecordInDeclarationOrder) {
  EXPECT_EQ(kSampleJSON.Encode(fullSample()),
            R"({"id":"s\u003c1\u003e","note":"n","flag":true,"count":-3,)"
            R"("sequence":18446744073709551615,"ratio":1.5,"exit_code":2,"labels":["b","a"],)"
            R"("models":[],"levels":{"m1":["low","high"],"m2":[]},)"
            R"("where":{"host":"example.test","port":443},"tags":[{"name":"x"},{"name":"y"}],)"
            R"("primary":{"name":"p"},"payload":{"a":true,"z":1},"loud":"HI"})");
  EXPECT_TRUE(
      kSampleJSON.Encode(fullSample(), {.EscapeHTML = false}).starts_with(R"({"id":"s<1>",)"));
}

TEST(JsonRecordWriteTest, ReadOnlyMemberIsNeverWritten) {
  Sample sample;
  sample.Token = "secret";
  EXPECT_EQ(kSampleJSON.Encode(sample).find("secret"), std::string::npos);
}

TEST(JsonRecordReadTest, RoundTripsEveryMember) {
  Sample want = fullSample();
  // Token is never written, so it reads back empty on both sides.
  want.Loud = "hi";  // The codec reads it lower-cased.
  auto got = kSampleJSON.Decode(parsed(kSampleJSON.Encode(fullSample())));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST(JsonRecordReadTest, NullReadsAsAbsent) {
  // A null member keeps its default. Inside containers, a null element or map value becomes a
  // default value: "" in labels, an empty list under "m", and Tag{} in tags.
  auto got = kSampleJSON.Decode(
      parsed(R"({"token":"t","id":null,"count":null,"exit_code":null,"models":null,"where":null,)"
             R"("primary":null,"payload":null,"labels":["a",null],"levels":{"m":null},)"
             R"("tags":[null]})"));
  ASSERT_TRUE(got) << got.error().message();
  Sample want;
  want.Token = "t";
  want.Labels = {"a", ""};
  want.Levels = {{"m", {}}};
  want.Tags = {Tag{}};
  EXPECT_EQ(*got, want);
}

TEST(JsonRecordReadTest, UnknownMembersIgnoredUnlessRefused) {
  nlohmann::json value = parsed(R"({"host":"h","extra":[1]})");
  auto lenient = kOriginJSON.Decode(value);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->Host, "h");

  // kOriginJSON is constexpr, so RefusingUnknown returns a new codec, and the lenient one above
  // still ignores "extra".
  constexpr auto kStrict = kOriginJSON.RefusingUnknown();
  auto strict = kStrict.Decode(value);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), R"(json: unknown field "extra")");
  EXPECT_TRUE(kStrict.Decode(parsed(R"({"host":"h","port":1})")));
}

TEST(JsonRecordReadTest, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantError;
  };
  // Paths build up as field, element index or map key. A nested Object codec adds its path without
  // a second "json: ", while a type's own FromJSON adds one. A 32-bit member says "as an integer"
  // where int64 and uint64 members name their type.
  const Case cases[] = {
      {"NotAnObject", "[1]", "json: want an object, got array"},
      {"WrongType", R"({"id":1})", R"(json: field "id": want a string, got number)"},
      {"Fraction", R"({"count":1.5})", R"(json: field "count": cannot read number 1.5 as int64)"},
      {"WholeFraction", R"({"count":1.0})",
       R"(json: field "count": cannot read number 1 as int64)"},
      {"Exponent", R"({"count":1e2})", R"(json: field "count": cannot read number 100 as int64)"},
      {"TooLarge", R"({"count":9223372036854775808})",
       R"(json: field "count": cannot read number 9223372036854775808 as int64)"},
      {"NegativeUnsigned", R"({"sequence":-1})",
       R"(json: field "sequence": cannot read number -1 as uint64)"},
      {"NarrowIntegerOutOfRange", R"({"where":{"port":2147483648}})",
       R"(json: field "where": field "port": cannot read number 2147483648 as an integer)"},
      {"ElementWrongType", R"({"labels":["a",2]})",
       R"(json: field "labels": element 1: want a string, got number)"},
      {"MapValueWrongType", R"({"levels":{"m":"low"}})",
       R"(json: field "levels": key "m": want an array, got string)"},
      {"NestedRecordWithMethods", R"({"tags":[{"name":false}]})",
       R"(json: field "tags": element 0: json: field "name": want a string, got boolean)"},
      {"OwnCodec", R"({"loud":"quiet"})", R"(json: field "loud": not upper case)"},
      {"ReadOnlyWrongType", R"({"token":7})", R"(json: field "token": want a string, got number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kSampleJSON.Decode(parsed(c.text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
  }
}

TEST(JsonRecordReadTest, ReadKeepsDefaultsOfAbsentMembers) {
  Sample sample;
  sample.Note = "kept";
  // Read fills an existing record and returns an empty Error on success. Members absent from the
  // text keep the values they had.
  ASSERT_FALSE(kSampleJSON.Read(parsed(R"({"id":"new"})"), sample));
  EXPECT_EQ(sample.ID, "new");
  EXPECT_EQ(sample.Note, "kept");
}

}  // namespace
}  // namespace base::json
