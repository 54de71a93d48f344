// WireMessage: a message as the bytes it travels in. The command stream reads commands this way
// and decodes them itself, so that text that is not UTF-8 costs that text, not the command and
// not the stream (gRPC's own decoding refuses the whole message).
#pragma once

#include <grpcpp/impl/codegen/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>
#include <vector>

namespace agentkit::link {

struct WireMessage {
  std::string bytes;
};

}  // namespace agentkit::link

template <>
class grpc::SerializationTraits<agentkit::link::WireMessage> {
 public:
  static grpc::Status Serialize(const agentkit::link::WireMessage& message,
                                grpc::ByteBuffer* buffer, bool* ownBuffer) {
    grpc::Slice slice(message.bytes);
    *buffer = grpc::ByteBuffer(&slice, 1);
    *ownBuffer = true;
    return grpc::Status::OK;
  }
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, agentkit::link::WireMessage* message) {
    std::vector<grpc::Slice> slices;
    const grpc::Status dumped = buffer->Dump(&slices);
    buffer->Clear();
    if (!dumped.ok()) return dumped;
    message->bytes.clear();
    for (const auto& slice : slices) {
      message->bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return grpc::Status::OK;
  }
};
