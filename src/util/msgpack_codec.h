// Encode/Decode: the self-describing serialisation of typed values (MessagePack)
// used between nodes and for the store's backup files. A structure is a map
// keyed by member name; an absent optional member is left out.
//
// What can be encoded:
//  - values MessagePack knows (integers, texts, vectors, maps, std::optional...);
//  - plain structures that list their members with VASK_MSGPACK_FIELDS:
//        struct BakStub {
//          std::string Key;
//          std::string Value;
//          std::optional<int64_t> Seq;  // left out when absent
//          VASK_MSGPACK_FIELDS(Key, Value, Seq)
//        };
//    keys are the member names as written; unknown keys are ignored on reading,
//    a missing key leaves the member as it was (an optional one becomes absent);
//  - generated Thrift structures, with no declaration at all: a map keyed by
//    MemberName of each field, each value the array [field id, Thrift type,
//    value], lists as [element type, elements...], maps as [key type, value type,
//    {key: value}], sets like lists. Reading matches fields by id, like the
//    compact protocol, so a renamed member still reads; a structure read without
//    one of its required fields fails with the generated reader's text
//    ("Required field X is not set", as TDecode).
//
// Decoding checks every bound before anything is allocated: the elements that
// all open containers announce together never outnumber the bytes left (each
// takes at least one), nor does a text's length; nesting stops at 64 levels.
// A body that fails this fails with "decode: more elements announced than
// bytes left" (or "decode: insufficient bytes"). Bytes after the one value are
// ignored. Stateless; safe from any thread.
#pragma once

#include <thrift/TBase.h>

#include <msgpack.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/error.h"
#include "sys/recover.h"

namespace vask::util {

// The system's member name of a Thrift field, the key of the field in the
// serialised map: the field name with its first letter in capitals; the whole
// names "id" and "uuid" (any case) become "ID" and "UUID".
std::string MemberName(std::string_view field);

namespace mp {

// The pieces below are the machinery of Encode and Decode: they throw on a bad
// shape, and only Encode and Decode (which turn every failure into an Error)
// may call them. Thrift structures <-> MessagePack objects (see above).
msgpack::object ThriftToObject(const apache::thrift::TBase& v, msgpack::zone& z);
void ObjectToThrift(const msgpack::object& o, apache::thrift::TBase& v);

// Member names from the text of VASK_MSGPACK_FIELDS' arguments.
std::vector<std::string_view> SplitNames(std::string_view names);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool Present(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value();
  } else {
    return true;
  }
}

template <class Packer, class... Args>
void PackFields(Packer& pk, std::string_view names, const Args&... args) {
  static_assert(sizeof...(Args) > 0, "VASK_MSGPACK_FIELDS needs members");
  const std::vector<std::string_view> keys = SplitNames(names);
  uint32_t n = (static_cast<uint32_t>(Present(args)) + ...);
  pk.pack_map(n);
  size_t i = 0;
  auto one = [&](const auto& v) {
    std::string_view k = keys[i++];
    if (!Present(v)) return;
    pk.pack_str(static_cast<uint32_t>(k.size()));
    pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
    if constexpr (IsOptional<std::decay_t<decltype(v)>>::value) {
      pk.pack(*v);
    } else {
      pk.pack(v);
    }
  };
  (one(args), ...);
}

const msgpack::object* FindKey(const msgpack::object& map, std::string_view key);

template <class... Args>
void UnpackFields(const msgpack::object& o, std::string_view names, Args&... args) {
  if (o.type != msgpack::type::MAP) throw msgpack::type_error();
  const std::vector<std::string_view> keys = SplitNames(names);
  size_t i = 0;
  auto one = [&](auto& v) {
    const msgpack::object* val = FindKey(o, keys[i++]);
    using V = std::decay_t<decltype(v)>;
    if constexpr (IsOptional<V>::value) {
      if (val == nullptr || val->type == msgpack::type::NIL) {
        v.reset();
      } else {
        v.emplace();
        val->convert(*v);
      }
    } else {
      if (val != nullptr) val->convert(v);
    }
  };
  (one(args), ...);
}

}  // namespace mp

// The value as one MessagePack stream.
template <class T>
Result<std::string> Encode(const T& v) {
  try {
    msgpack::sbuffer buf;
    msgpack::pack(buf, v);
    return std::string(buf.data(), buf.size());
  } catch (const std::exception& e) {
    return Error::Text(std::string("encode: ") + e.what());
  } catch (...) {
    return CaughtError();
  }
}

namespace mp {
// Parses one value of bs within the bounds described above.
msgpack::object_handle Unpack(std::string_view bs);
}  // namespace mp

// Reads one value from bs into target.
template <class T>
Error Decode(std::string_view bs, T& target) {
  try {
    msgpack::object_handle oh = mp::Unpack(bs);
    oh.get().convert(target);
    return Error();
  } catch (const msgpack::type_error&) {
    return Error::Text("decode: value does not match the target type");
  } catch (const apache::thrift::TException& e) {
    // A Thrift structure's own failure, worded as TDecode words it ("Required
    // field X is not set").
    return Error::Text(e.what());
  } catch (const std::exception& e) {
    return Error::Text(std::string("decode: ") + e.what());
  } catch (...) {
    return CaughtError();
  }
}

}  // namespace vask::util

// Inside a plain structure: the members (by name) that Encode/Decode carry.
#define VASK_MSGPACK_FIELDS(...)                                          \
  template <class Packer>                                                 \
  void msgpack_pack(Packer& pk) const {                                   \
    ::vask::util::mp::PackFields(pk, #__VA_ARGS__, __VA_ARGS__);          \
  }                                                                       \
  void msgpack_unpack(const ::msgpack::object& vask_mp_o) {               \
    ::vask::util::mp::UnpackFields(vask_mp_o, #__VA_ARGS__, __VA_ARGS__); \
  }

// Generated Thrift structures travel without any declaration.
namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {

  template <class T>
  struct pack<T, std::enable_if_t<std::is_base_of_v<apache::thrift::TBase, T>>> {
    template <class Stream>
    packer<Stream>& operator()(packer<Stream>& o, const T& v) const {
      msgpack::zone z;
      o.pack(::vask::util::mp::ThriftToObject(v, z));
      return o;
    }
  };

  template <class T>
  struct convert<T, std::enable_if_t<std::is_base_of_v<apache::thrift::TBase, T>>> {
    const msgpack::object& operator()(const msgpack::object& o, T& v) const {
      ::vask::util::mp::ObjectToThrift(o, v);
      return o;
    }
  };

  template <class T>
  struct object_with_zone<T, std::enable_if_t<std::is_base_of_v<apache::thrift::TBase, T>>> {
    void operator()(msgpack::object::with_zone& o, const T& v) const {
      static_cast<msgpack::object&>(o) = ::vask::util::mp::ThriftToObject(v, o.zone);
    }
  };

  }  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
}  // namespace msgpack
