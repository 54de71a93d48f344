// StructBuilder: assembles a google.protobuf.Struct from native values.
//
//   auto payload = StructBuilder().AddKeyValue("readOnly", true).Get();
//   Result<std::string> json = StructBuilder().AddKeyValue("a", 1).MarshalJson();   // {"a":1}
#pragma once

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <string>

#include "agentkit/values/native_value.h"
#include "base/error.h"

namespace agentkit::values {

class StructBuilder {
 public:
  StructBuilder() : s_(std::make_shared<google::protobuf::Struct>()) {}

  // Replaces an entry of the same key.
  StructBuilder& AddKeyValue(const std::string& key, const values::NativeValue& value);
  template <typename... Values>
  StructBuilder& AddKeyMultiValue(const std::string& key, Values&&... values) {
    return AddKeyValue(key, values::Sequence{values::NativeValue(std::forward<Values>(values))...});
  }
  StructBuilder& AddMap(const values::TextMap& map);

  std::shared_ptr<google::protobuf::Struct> Get() const { return s_; }
  base::Result<std::string> MarshalProto() const;
  // Compact proto3 JSON with members in ascending byte order of their keys.
  base::Result<std::string> MarshalJson() const;

 private:
  std::shared_ptr<google::protobuf::Struct> s_;
};

}  // namespace agentkit::values
