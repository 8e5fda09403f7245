// A record's JSON form, declared once beside the struct: its members in order, each
// with its key and how it is written, as one reads a Go struct's JSON tags. The one
// declaration drives both the exact-bytes writer and the strict reader, so a member
// cannot be written and then forgotten by the reader (or the other way round).
//
//   // agent_home.cpp
//   namespace json = base::json;
//   constexpr auto kAgentHomeJSON = json::Object<AgentHome>()
//                                       .Field("tool", &AgentHome::Tool)
//                                       .OmitEmpty("name", &AgentHome::Name)
//                                       .Field("mtime", &AgentHome::Mtime);
//
//   void AgentHome::WriteJSON(json::Writer& writer) const { kAgentHomeJSON.Write(writer, *this); }
//   base::Result<AgentHome> AgentHome::FromJSON(const nlohmann::json& value) {
//     return kAgentHomeJSON.Decode(value);
//   }
//
// Members, each added as .<kind>(key, &Record::Member[, codec]):
//   Field      always written: an absent std::optional as null, an empty list as [].
//   OmitEmpty  left out when empty: "", false, 0, absent, an empty list/map/object.
//   ReadOnly   read, never written (a secret received that must not be echoed); its
//              codec is required and needs only Read.
// The member's type picks its codec (codec.h): texts, bools, integers, doubles,
// nlohmann::json, std::optional, std::vector, std::map keyed by text (written in key
// order), and records that have WriteJSON/FromJSON. The last argument, when given,
// is a codec of the member's own: another record's form (for a nested record without
// WriteJSON/FromJSON), or a small struct with Write/Read for a value with extra rules.
// A record with WriteJSON/FromJSON is what other forms and codecs find by type; give
// one to every record that is nested in another or sent on its own.
//
// Reading: the value must be an object; members are read in declaration order; a
// member that is absent or null keeps its default; an element or map value that is
// null reads as its type's zero value; a member of the wrong type, or an integer
// with a fraction or exponent, fails with `json: field "key": ...`. Unknown members
// are ignored, unless the form ends with .RefusingUnknown().
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/writer.h"
#include "base/result.h"
#include "base/sprintf.h"

namespace base::json {

enum class Writing { Always, OmitEmpty, Never };

// One member of a record's form; added by ObjectForm's Field, OmitEmpty or ReadOnly.
template <class R, class M, class C, Writing W>
class Member {
 public:
  constexpr Member(std::string_view key, M R::*pointer, C codec)
      : key_(key), pointer_(pointer), codec_(codec) {}

  std::string_view Key() const { return key_; }

  void Write(Writer& writer, const R& record) const {
    if constexpr (W != Writing::Never) {
      const M& value = record.*pointer_;
      if constexpr (W == Writing::OmitEmpty)
        if (IsEmpty(value)) return;
      codec_.Write(writer.Key(key_), value);
    }
  }

  base::Error Read(const nlohmann::json& object, R& record) const {
    auto found = object.find(key_);
    if (found == object.end() || found->is_null()) return nullptr;
    if (base::Error err = codec_.Read(*found, record.*pointer_))
      return base::Errorf("field %q: %w", key_, err);
    return nullptr;
  }

 private:
  std::string_view key_;
  M R::*pointer_;
  C codec_;
};

// A record's whole form, built member by member from Object<R>(); itself a codec for
// R, so a form can be the codec of a member that holds R.
template <class R, class... Members>
class ObjectForm {
 public:
  // Written always: an absent std::optional as null, an empty list as [].
  template <class M, class C = Codec<M>>
  constexpr auto Field(std::string_view key, M R::*pointer, C codec = {}) const {
    return with(Member<R, M, C, Writing::Always>(key, pointer, codec));
  }
  // Left out when IsEmpty (codec.h).
  template <class M, class C = Codec<M>>
  constexpr auto OmitEmpty(std::string_view key, M R::*pointer, C codec = {}) const {
    return with(Member<R, M, C, Writing::OmitEmpty>(key, pointer, codec));
  }
  // Read, never written; `codec` needs only Read.
  template <class M, class C>
  constexpr auto ReadOnly(std::string_view key, M R::*pointer, C codec) const {
    return with(Member<R, M, C, Writing::Never>(key, pointer, codec));
  }
  // The same form, failing on a member it does not declare.
  constexpr ObjectForm RefusingUnknown() const { return ObjectForm(members_, true); }

  void Write(Writer& writer, const R& record) const {
    writer.BeginObject();
    WriteMembers(writer, record);
    writer.EndObject();
  }

  // The members alone, inside an object the caller opened (and may add to).
  void WriteMembers(Writer& writer, const R& record) const {
    std::apply([&](const Members&... member) { (member.Write(writer, record), ...); }, members_);
  }

  // The record's compact bytes.
  std::string Encode(const R& record, WriteOptions options = {}) const {
    Writer writer(options);
    Write(writer, record);
    return writer.Take();
  }

  // Reads into `out` member by member; on failure `out` may be partly read.
  base::Error Read(const nlohmann::json& value, R& out) const {
    if (!value.is_object()) return WrongType("an object", value);
    if (refuseUnknown_) TRY(refuseUnknown(value));
    base::Error err;
    // Stops at the first member that fails.
    std::apply([&](const Members&... member) { (void)((err = member.Read(value, out)) || ...); },
               members_);
    return err;
  }

  // A fresh record read from `value`; failures read "json: ...".
  base::Result<R> Decode(const nlohmann::json& value) const {
    R record{};
    if (base::Error err = Read(value, record)) return base::Fail(base::Wrap(err, "json"));
    return record;
  }

 private:
  template <class, class...>
  friend class ObjectForm;
  template <class Record>
  friend constexpr ObjectForm<Record> Object();

  constexpr ObjectForm(std::tuple<Members...> members, bool refuseUnknown)
      : members_(members), refuseUnknown_(refuseUnknown) {}

  template <class Added>
  constexpr ObjectForm<R, Members..., Added> with(Added member) const {
    return ObjectForm<R, Members..., Added>(std::tuple_cat(members_, std::tuple<Added>(member)),
                                            refuseUnknown_);
  }

  base::Error refuseUnknown(const nlohmann::json& value) const {
    for (const auto& item : value.items()) {
      // A named copy, not a structured binding: clang before 16 cannot capture those.
      const std::string& key = item.key();
      bool known = std::apply(
          [&](const Members&... declared) { return ((declared.Key() == key) || ...); }, members_);
      if (!known) return base::Errorf("unknown field %q", key);
    }
    return nullptr;
  }

  std::tuple<Members...> members_;
  bool refuseUnknown_;
};

// An empty form for R, to which members are added in order.
template <class R>
constexpr ObjectForm<R> Object() {
  return ObjectForm<R>(std::tuple<>(), /*refuseUnknown=*/false);
}

}  // namespace base::json
