/*
 * Pins the generated descriptors of two protobuf schemas and the bytes their messages produce, so
 * that a renumbered, renamed or retyped field fails a test before it breaks stored data. The
 * schema tests hold hand-written tables of messages, fields and enumerations and compare them,
 * index by index, with what the generated descriptor pool reports. The wire tests set fields,
 * compare the serialized bytes with literal byte lists, and feed hand-made bytes back through the
 * parser. The two halves meet in the field numbers, which decide the tag bytes that the wire tests
 * expect.
 */
#include "vendor/qelvar/biometrics/face/debug/pelorin_debug.pb.h"
#include "vendor/qelvar/biometrics/face/debug/pelorin_debug_enroll.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::TextFormat;

constexpr char kDebugFile[] = "vendor/qelvar/biometrics/face/debug/pelorin_debug.proto";
constexpr char kEnrollFile[] = "vendor/qelvar/biometrics/face/debug/pelorin_debug_enroll.proto";

// Appends one converted int at a time, so zero bytes in the middle are kept and values above 0x7F
// can be written without a cast at the call.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The schemas are an external contract (stored caches, dumps, evaluation output): every field's
// number, name, type and label, in declaration order.
struct FieldSpec {
  // Goes into the tag on the wire as (number << 3) | wire type, so changing it cuts the schema off
  // from data already stored.
  int number;
  const char* name;
  FieldDescriptor::Type type;
  FieldDescriptor::Label label;
  const char* type_name;  // full name of the message or enumeration type, "" for scalars
};

// Messages in a table and fields in a message are matched by position, so the rows must stand in
// the order of the .proto declarations, not in order of field number.
struct MessageSpec {
  const char* name;
  std::vector<FieldSpec> fields;
};

constexpr auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRep = FieldDescriptor::LABEL_REPEATED;
using T = FieldDescriptor;

// Expected contents of the debug data file. In DebugData, 27 stands between 21 and 22 because the
// field is declared there; sorting the rows by number would make the comparison by index fail. The
// table is a function-local static, built on the first call.
const std::vector<MessageSpec>& DebugMessages() {
  static const std::vector<MessageSpec> kMessages = {
      {"PelorinDebugEntrySet",
       {{1, "debug_entry", T::TYPE_MESSAGE, kRep, "android.biometrics.face.PelorinDebugEntry"}}},
      {"PelorinDebugEntry",
       {{1, "debug_data", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.DebugData"},
        {2, "privacy_sensitive_data", T::TYPE_MESSAGE, kOpt,
         "android.biometrics.face.PrivacySensitiveData"}}},
      {"ModelVersionList",
       {{1, "fssd_version", T::TYPE_BYTES, kOpt, ""},
        {2, "facenet_version", T::TYPE_BYTES, kOpt, ""},
        {3, "gazenet_version", T::TYPE_BYTES, kOpt, ""},
        {4, "skin_version", T::TYPE_BYTES, kOpt, ""},
        {5, "ultradepth_version", T::TYPE_BYTES, kOpt, ""},
        {6, "depthid_version", T::TYPE_BYTES, kOpt, ""}}},
      {"DebugData",
       {{1, "command", T::TYPE_STRING, kOpt, ""},
        {2, "session_number", T::TYPE_INT32, kOpt, ""},
        {3, "attempt_number", T::TYPE_INT32, kOpt, ""},
        {4, "firmware_version", T::TYPE_UINT32, kOpt, ""},
        {5, "error_code", T::TYPE_SINT32, kOpt, ""},
        {6, "workload_stages", T::TYPE_MESSAGE, kRep, "android.biometrics.face.WorkloadStage"},
        {7, "debug_registers", T::TYPE_MESSAGE, kRep, "android.biometrics.face.DebugRegister"},
        {8, "nb_status", T::TYPE_UINT32, kOpt, ""},
        {9, "nb_cpu_exception", T::TYPE_UINT32, kOpt, ""},
        {10, "nb_cpu_fault_address", T::TYPE_UINT32, kOpt, ""},
        {11, "nb_cpu_link_reg", T::TYPE_UINT32, kOpt, ""},
        {12, "npl_result", T::TYPE_INT32, kOpt, ""},
        {13, "npl_acquisition_info", T::TYPE_INT32, kOpt, ""},
        {14, "num_faces", T::TYPE_INT32, kOpt, ""},
        {15, "face", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.Face"},
        {16, "nb_input_flags", T::TYPE_UINT32, kOpt, ""},
        {17, "nb_command_id", T::TYPE_INT32, kOpt, ""},
        {18, "orbeck_input_data", T::TYPE_UINT64, kOpt, ""},
        {19, "nb_feature_bypass_flags", T::TYPE_UINT64, kOpt, ""},
        {20, "is_enrollment", T::TYPE_BOOL, kOpt, ""},
        {21, "calibration", T::TYPE_BYTES, kOpt, ""},
        {27, "current_calibration", T::TYPE_BYTES, kOpt, ""},
        {22, "is_enrollment_selected", T::TYPE_BOOL, kOpt, ""},
        {23, "enrollment_id", T::TYPE_UINT32, kOpt, ""},
        {24, "timestamp_elapsed_realtime", T::TYPE_UINT64, kOpt, ""},
        {25, "nb_embedding_version", T::TYPE_UINT32, kOpt, ""},
        {26, "model_versions", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.ModelVersionList"},
        {28, "build_variant", T::TYPE_STRING, kOpt, ""},
        {29, "nb_input_time_ms", T::TYPE_UINT32, kOpt, ""}}},
      {"PrivacySensitiveData",
       {{1, "flood_left", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.InputImage"},
        {2, "flood_right", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.InputImage"},
        {3, "dot_left", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.InputImage"},
        {4, "dot_right", T::TYPE_MESSAGE, kOpt, "android.biometrics.face.InputImage"},
        {5, "output_buffers", T::TYPE_MESSAGE, kRep,
         "android.biometrics.face.NimbraInternalBuffer"}}},
      {"InputImage",
       {{1, "encoding", T::TYPE_ENUM, kOpt, "android.biometrics.face.InputImage.Encoding"},
        {2, "buffer", T::TYPE_BYTES, kOpt, ""}}},
      {"WorkloadStage",
       {{1, "workload_state", T::TYPE_UINT32, kOpt, ""},
        {2, "run_count", T::TYPE_UINT32, kOpt, ""},
        {3, "duration_nanos", T::TYPE_INT64, kOpt, ""},
        {4, "status", T::TYPE_UINT32, kOpt, ""}}},
      {"DebugRegister",
       {{1, "address", T::TYPE_UINT64, kOpt, ""}, {2, "value", T::TYPE_UINT64, kOpt, ""}}},
      {"Face",
       {{1, "x1", T::TYPE_UINT32, kOpt, ""},
        {2, "y1", T::TYPE_UINT32, kOpt, ""},
        {3, "x2", T::TYPE_UINT32, kOpt, ""},
        {4, "y2", T::TYPE_UINT32, kOpt, ""},
        {5, "landmark", T::TYPE_MESSAGE, kRep, "android.biometrics.face.Landmark"},
        {6, "confidence", T::TYPE_FLOAT, kOpt, ""},
        {7, "pan_angle_degrees", T::TYPE_INT32, kOpt, ""},
        {8, "tilt_angle_degrees", T::TYPE_INT32, kOpt, ""},
        {9, "roll_angle_degrees", T::TYPE_INT32, kOpt, ""}}},
      {"Landmark",
       {{1, "landmark_type", T::TYPE_ENUM, kOpt, "android.biometrics.face.Landmark.LandmarkType"},
        {2, "x", T::TYPE_FLOAT, kOpt, ""},
        {3, "y", T::TYPE_FLOAT, kOpt, ""}}},
      {"NimbraInternalBuffer",
       {{1, "buffer_type", T::TYPE_ENUM, kOpt,
         "android.biometrics.face.NimbraInternalBuffer.BufferType"},
        {2, "buffer_tag", T::TYPE_STRING, kOpt, ""},
        {3, "buffer", T::TYPE_BYTES, kOpt, ""}}},
  };
  return kMessages;
}

// Expected contents of the enrollment state file. saved_indexes is a repeated scalar, so its
// packing matters: ExpectFileMatches() checks that it is unpacked, and the wire test shows the
// resulting bytes.
const std::vector<MessageSpec>& EnrollMessages() {
  static const std::vector<MessageSpec> kMessages = {
      {"PelorinDebugEnroll",
       {{1, "saved_indexes", T::TYPE_UINT32, kRep, ""},
        {2, "max_index", T::TYPE_UINT32, kOpt, ""},
        {3, "enrollment_id", T::TYPE_UINT32, kOpt, ""}}},
  };
  return kMessages;
}

// An enumeration nested in a message is looked up by its scoped full name, and its values are
// compared by position.
struct EnumSpec {
  const char* full_name;
  std::vector<std::pair<const char*, int>> values;
};

// The numbers in each list run from 0 without a gap, so the count of values is also the first
// invalid number used in RangeChecksOfTheEnumerations.
const std::vector<EnumSpec>& Enums() {
  static const std::vector<EnumSpec> kEnums = {
      {"android.biometrics.face.InputImage.Encoding", {{"RAW", 0}, {"PNG", 1}}},
      {"android.biometrics.face.Landmark.LandmarkType",
       {{"LEFT_EYE", 0},
        {"RIGHT_EYE", 1},
        {"NOSE_TIP", 2},
        {"MOUTH_CENTER", 3},
        {"LEFT_EAR_TRAGION", 4},
        {"RIGHT_EAR_TRAGION", 5}}},
      {"android.biometrics.face.NimbraInternalBuffer.BufferType",
       {{"OUTPUT_UNKNOWN", 0},
        {"OUTPUT_DEPTH_EMBEDDING", 1},
        {"OUTPUT_FACENET_EMBEDDING", 2},
        {"OUTPUT_ORBECK_EMBEDDINGS", 3},
        {"OUTPUT_BINARY_BLOB", 4},
        {"OUTPUT_8BIT_GRAYSCALE_320x320", 5},
        {"OUTPUT_16BIT_GRAYSCALE_128x128", 6},
        {"OUTPUT_16BIT_GRAYSCALE_480x640", 7},
        {"OUTPUT_24BPP_RGB_128x128", 8},
        {"OUTPUT_FACE_BUF", 9},
        {"OUTPUT_NUM_FACES", 10}}},
  };
  return kEnums;
}

// Compares one registered file with its table, from file-level properties down to single fields.
// The ASSERT lines leave just this helper, not the calling test, and guard what follows them: a
// null file, or a count that differs from the table, would make the later lookups invalid.
void ExpectFileMatches(const char* file_name, const std::vector<MessageSpec>& messages) {
  // Looked up by name alone: the descriptors must be in the generated pool from start-up.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(file_name);
  ASSERT_NE(file, nullptr) << file_name;
  EXPECT_EQ(file->package(), "android.biometrics.face");
  // The wire tests below depend on proto2 rules: explicit presence for scalars, unpacked repeated
  // fields by default, and undeclared enumeration values kept apart as unknown.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  // Options serialize to nothing when none is set, so a size of 0 rules out any file option
  // without naming them one by one.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);

  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (size_t m = 0; m < messages.size(); ++m) {
    const MessageSpec& spec = messages[m];
    const Descriptor* message = file->message_type(static_cast<int>(m));
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(message->name(), spec.name);
    EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->extension_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    ASSERT_EQ(message->field_count(), static_cast<int>(spec.fields.size()));
    for (size_t f = 0; f < spec.fields.size(); ++f) {
      const FieldSpec& want = spec.fields[f];
      const FieldDescriptor* field = message->field(static_cast<int>(f));
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field->number(), want.number);
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(field->type(), want.type);
      EXPECT_EQ(field->label(), want.label);
      // Reports an explicit default in the schema. Without one, an unset field reads as zero,
      // false, empty or the first enumeration value.
      EXPECT_FALSE(field->has_default_value());
      EXPECT_FALSE(field->is_packed());
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      // A scalar field has neither a message type nor an enumeration type, so the name stays empty
      // and matches the "" in the table.
      std::string type_name;
      if (field->message_type() != nullptr) type_name = field->message_type()->full_name();
      if (field->enum_type() != nullptr) type_name = field->enum_type()->full_name();
      EXPECT_EQ(type_name, want.type_name);
    }
  }
}

// First, so that the lookup happens before any message of the schemas has been used.
TEST(PelorinDebugSchemaTest, DebugDataFileRegistersUnderItsFullName) {
  ExpectFileMatches(kDebugFile, DebugMessages());
}

TEST(PelorinDebugSchemaTest, EnrollmentStateFileRegistersUnderItsFullName) {
  ExpectFileMatches(kEnrollFile, EnrollMessages());
}

TEST(PelorinDebugSchemaTest, NestedEnumerationsHoldExactlyTheirValues) {
  for (const EnumSpec& spec : Enums()) {
    SCOPED_TRACE(spec.full_name);
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(spec.full_name);
    ASSERT_NE(e, nullptr);
    // The pool is shared by the generated files of the program, so the owning file is checked as
    // well.
    EXPECT_EQ(e->file()->name(), kDebugFile);
    ASSERT_EQ(e->value_count(), static_cast<int>(spec.values.size()));
    for (size_t i = 0; i < spec.values.size(); ++i) {
      EXPECT_EQ(e->value(static_cast<int>(i))->name(), spec.values[i].first);
      EXPECT_EQ(e->value(static_cast<int>(i))->number(), spec.values[i].second);
    }
  }
}

TEST(PelorinDebugSchemaTest, RangeChecksOfTheEnumerations) {
  struct Case {
    bool (*is_valid)(int);
    // One past the highest value: BufferType ends at 10, so 11 is the first number that must be
    // refused.
    int first_invalid;
  };
  const Case cases[] = {
      {InputImage_Encoding_IsValid, 2},
      {Landmark_LandmarkType_IsValid, 6},
      {NimbraInternalBuffer_BufferType_IsValid, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_invalid);
    EXPECT_FALSE(c.is_valid(-1));
    for (int v = 0; v < c.first_invalid; ++v) EXPECT_TRUE(c.is_valid(v)) << v;
    EXPECT_FALSE(c.is_valid(c.first_invalid));
  }
}

// The setters are called out of number order, and the output follows the field numbers all the
// same. A tag is (number << 3) | wire type, written as a varint: for calibration 21 << 3 | 2 =
// 170, which takes the two bytes 0xAA 0x01, followed by the length 0x01 and 'f'.
TEST(PelorinDebugWireTest, DebugDataSerializesByFieldNumberNotDeclarationOrder) {
  DebugData data;
  data.set_build_variant("p");
  data.set_current_calibration("c");
  // Touching the submessage is enough to make it present, so it is written with length 0 as 0xD2
  // 0x01 0x00. The explicit false below counts as set in the same way.
  data.mutable_model_versions();
  data.set_is_enrollment_selected(false);
  data.set_calibration("f");

  // 21 calibration, 22 is_enrollment_selected, 26 model_versions, 27 current_calibration,
  // 28 build_variant.
  EXPECT_EQ(data.SerializeAsString(),
            Bytes({0xAA, 0x01, 0x01, 'f', 0xB0, 0x01, 0x00, 0xD2, 0x01, 0x00, 0xDA, 0x01, 0x01,
                   'c', 0xE2, 0x01, 0x01, 'p'}));

  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(data, &text));
  EXPECT_EQ(text,
            "calibration: \"f\"\n"
            "is_enrollment_selected: false\n"
            "model_versions {\n"
            "}\n"
            "current_calibration: \"c\"\n"
            "build_variant: \"p\"\n");
}

// Separates unset from set to the default. An unset field leaves no trace in either form, while
// one set to false or to an empty string appears in both, so a reader can tell the two apart.
TEST(PelorinDebugWireTest, PresenceDecidesWhatIsWrittenAndPrinted) {
  DebugData unset;
  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(unset, &text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(unset.SerializeAsString(), "");

  DebugData unlock;
  unlock.set_is_enrollment(false);
  unlock.set_command("");
  ASSERT_TRUE(TextFormat::PrintToString(unlock, &text));
  EXPECT_EQ(text, "command: \"\"\nis_enrollment: false\n");
  // 0x0A 0x00 is field 1 with length 0; 0xA0 0x01 0x00 is field 20 as a varint (20 << 3 = 160)
  // with value 0.
  EXPECT_EQ(unlock.SerializeAsString(), Bytes({0x0A, 0x00, 0xA0, 0x01, 0x00}));

  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_command("E");
  EXPECT_EQ(entry.SerializeAsString(), Bytes({0x0A, 0x03, 0x0A, 0x01, 'E'}));
  // The returned pointer is not used: the call alone marks field 2 present, which adds 0x12 0x00.
  entry.mutable_privacy_sensitive_data();
  EXPECT_EQ(entry.SerializeAsString(), Bytes({0x0A, 0x03, 0x0A, 0x01, 'E', 0x12, 0x00}));
}

// Covers both encodings of a repeated scalar. Writing repeats the tag 0x08 before each index,
// while a protobuf parser accepts the packed form too, so data from a writer that packs stays
// readable.
TEST(PelorinDebugWireTest, SavedIndexesAreWrittenUnpackedAndReadInEitherForm) {
  PelorinDebugEnroll state;
  state.add_saved_indexes(3);
  state.add_saved_indexes(7);
  state.set_max_index(9);
  state.set_enrollment_id(5);
  EXPECT_EQ(state.SerializeAsString(), Bytes({0x08, 0x03, 0x08, 0x07, 0x10, 0x09, 0x18, 0x05}));

  // An empty list writes nothing, so after parsing it cannot be told from a list that was left
  // out.
  PelorinDebugEnroll empty_list;
  empty_list.set_max_index(9);
  EXPECT_EQ(empty_list.SerializeAsString(), Bytes({0x10, 0x09}));

  // The first input is packed: tag 0x0A for field 1 as length-delimited, a length of 2, then 3 and
  // 7. The second is the unpacked form. Both must give the same list in the same order.
  for (const std::string& wire : {Bytes({0x0A, 0x02, 0x03, 0x07}), Bytes({0x08, 0x03, 0x08, 0x07})}) {
    PelorinDebugEnroll parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_THAT(parsed.saved_indexes(), ::testing::ElementsAre(3u, 7u));
    EXPECT_FALSE(parsed.has_max_index());
  }
}

// In proto2 a parsed enumeration value outside the declared ones goes to the unknown fields. The
// message then reads as if the field were unset, yet serializing it returns the value, so an older
// reader can pass on data from a newer writer without loss.
TEST(PelorinDebugWireTest, OutOfRangeEnumerationsStayUnknownAndAreWrittenAgain) {
  struct Case {
    const Message* prototype;
    std::string wire;  // field 1 of the message, the enumeration, with a value out of range
  };
  // Each value is the first one out of range for its enumeration: 11, 6 and 2.
  const Case cases[] = {
      {&NimbraInternalBuffer::default_instance(), Bytes({0x08, 0x0B})},
      {&Landmark::default_instance(), Bytes({0x08, 0x06})},
      {&InputImage::default_instance(), Bytes({0x08, 0x02})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName());
    std::unique_ptr<Message> message(c.prototype->New());
    ASSERT_TRUE(message->ParseFromString(c.wire));
    // Reflection lets one loop serve three message types; this lookup works because the
    // enumeration is field 1 in each of them.
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByNumber(1);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(reflection->GetEnumValue(*message, field), 0);
    EXPECT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(message->SerializeAsString(), c.wire);
  }

  // The other side of the limit: 10 is the last declared value and must reach the field itself.
  NimbraInternalBuffer last_valid;
  ASSERT_TRUE(last_valid.ParseFromString(Bytes({0x08, 0x0A})));
  EXPECT_EQ(last_valid.buffer_type(), NimbraInternalBuffer::OUTPUT_NUM_FACES);
}

// Feeds broken input to two message types whose field 1 differs: a submessage in
// PelorinDebugEntry, a repeated integer in PelorinDebugEnroll. The overlong varint has eleven
// bytes after its tag, while a varint may have at most ten. The tag 0x0F splits into field 1 and
// wire type 7, which does not exist.
TEST(PelorinDebugWireTest, MalformedInputFailsToParse) {
  const std::string cases[] = {
      Bytes({0x0A, 0x05, 0x0A}),                    // length runs past the end
      Bytes({0x0A}),                                // tag without a value
      Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),  // varint
      Bytes({0x08, 0x80}),                          // truncated varint
      Bytes({0x00, 0x00}),                          // field number 0
      Bytes({0x0C}),                                // end of a group that never started
      Bytes({0x0F}),                                // wire type 7
  };
  for (const std::string& wire : cases) {
    SCOPED_TRACE(::testing::PrintToString(wire));
    PelorinDebugEntry entry;
    EXPECT_FALSE(entry.ParseFromString(wire));
    PelorinDebugEnroll state;
    EXPECT_FALSE(state.ParseFromString(wire));
  }

  // A packed run whose length overruns the input, and one whose last varint is cut.
  for (const std::string& wire : {Bytes({0x0A, 0x03, 0x03, 0x07}), Bytes({0x0A, 0x01, 0x80})}) {
    // Field 1 is a repeated integer here, so tag 0x0A starts a packed run. The first claims 3
    // bytes with 2 left; the second ends on 0x80, whose high bit promises another byte.
    PelorinDebugEnroll state;
    EXPECT_FALSE(state.ParseFromString(wire));
  }

  // No field is required, so empty input is a valid, empty message.
  PelorinDebugEntry empty;
  EXPECT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_debug_data());
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
