#pragma once
// Errors of protobuf decoding; each carries its message.

#include "serialization/errors.hpp"

namespace protobuf_serialization {

using serialization::SerializationError;
SVP_DECLARE_ERROR(ProtobufError, SerializationError);
SVP_DECLARE_ERROR(ProtobufReadError, ProtobufError);
SVP_DECLARE_ERROR(ProtobufValueError, ProtobufReadError);
SVP_DECLARE_ERROR(ProtobufGroupError, ProtobufValueError);

}  // namespace protobuf_serialization
