// A record's JSON form, declared once beside the struct: its members in order, each
// with its key and how it is written, as one reads a Go struct's JSON tags. The one
// declaration drives both the exact-bytes writer and the strict reader, so a member
// cannot be written and then forgotten by the reader (or the other way round).
//
//   // agent_home.cpp
//   namespace json = base::json;
//   constexpr auto kAgentHomeJSON = json::Object<AgentHome>(
//       json::Field("tool", &AgentHome::Tool),        // always written
//       json::OmitEmpty("name", &AgentHome::Name),    // left out when empty
//       json::Field("mtime", &AgentHome::Mtime));
//
//   void AgentHome::WriteJSON(json::Writer& writer) const { kAgentHomeJSON.Write(writer, *this); }
//   base::Result<AgentHome> AgentHome::FromJSON(const nlohmann::json& value) {
//     return kAgentHomeJSON.Decode(value);
//   }
//
// Members, each declared as json::<kind>(key, &Record::Member[, codec]):
//   Field      always written: an absent std::optional as null, an empty list as [].
//   OmitEmpty  left out when empty: "", false, 0, absent, an empty list/map/object.
//   ReadOnly   read, never written (a secret received that must not be echoed); its
//              codec needs only Read.
// The member's type picks its codec (codec.h): texts, bools, integers, doubles,
// nlohmann::json, std::optional, std::vector, std::map keyed by text (written in key
// order), and records that have WriteJSON/FromJSON. The last argument, when given,
// is a codec of the member's own: another record's form (for a nested record without
// WriteJSON/FromJSON), or a small struct with Write/Read for a value with extra rules.
//
// Reading: the value must be an object; members are read in declaration order; a
// member that is absent or null keeps its default; an element or map value that is
// null reads as its type's zero value; a member of the wrong type, or an integer
// with a fraction or exponent, fails with `json: field "key": ...`. Unknown members
// are ignored, unless the form is made with .RefusingUnknown().
#pragma once

#include <concepts>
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

// One member of a record's form; made by Field, OmitEmpty or ReadOnly.
template <class R, class M, class C, Writing W>
class Member {
 public:
  using Record = R;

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

template <class R, class M, class C = Codec<M>>
constexpr Member<R, M, C, Writing::Always> Field(std::string_view key, M R::*pointer,
                                                 C codec = {}) {
  return {key, pointer, codec};
}

template <class R, class M, class C = Codec<M>>
constexpr Member<R, M, C, Writing::OmitEmpty> OmitEmpty(std::string_view key, M R::*pointer,
                                                        C codec = {}) {
  return {key, pointer, codec};
}

template <class R, class M, class C>
constexpr Member<R, M, C, Writing::Never> ReadOnly(std::string_view key, M R::*pointer, C codec) {
  return {key, pointer, codec};
}

// A record's whole form; itself a codec for R, so a form can be the codec of a member
// that holds R.
template <class R, class... Members>
class ObjectForm {
 public:
  constexpr ObjectForm(std::tuple<Members...> members, bool refuseUnknown)
      : members_(members), refuseUnknown_(refuseUnknown) {}

  // The same form, failing on a member it does not declare.
  constexpr ObjectForm RefusingUnknown() const { return ObjectForm(members_, true); }

  void Write(Writer& writer, const R& record) const {
    writer.BeginObject();
    std::apply([&](const Members&... member) { (member.Write(writer, record), ...); }, members_);
    writer.EndObject();
  }

  // The record's compact bytes.
  std::string Encode(const R& record, WriteOptions options = {}) const {
    Writer writer(options);
    Write(writer, record);
    return writer.Take();
  }

  // Reads into `out` member by member; on failure `out` may be partly read.
  base::Error Read(const nlohmann::json& value, R& out) const {
    if (!value.is_object()) return internal::WrongType("an object", value);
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
  base::Error refuseUnknown(const nlohmann::json& value) const {
    for (const auto& [key, member] : value.items()) {
      bool known = std::apply(
          [&](const Members&... declared) { return ((declared.Key() == key) || ...); }, members_);
      if (!known) return base::Errorf("unknown field %q", key);
    }
    return nullptr;
  }

  std::tuple<Members...> members_;
  bool refuseUnknown_;
};

template <class R, class... Members>
requires(std::same_as<typename Members::Record, R>&&...) constexpr ObjectForm<R, Members...> Object(
    Members... members) {
  return ObjectForm<R, Members...>(std::tuple<Members...>(members...), /*refuseUnknown=*/false);
}

}  // namespace base::json
