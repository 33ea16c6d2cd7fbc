#include "sim/coprocessor/debug_dump.h"

#include "sim/coprocessor/start_record.h"

#include <algorithm>
#include <cstring>

namespace host {

using namespace dump_layout;

std::vector<uint8_t> BuildDebugDump(const DumpContents& c) {
  // Data layout: images first, then the internal-buffer area.
  size_t cursor = kDataStart;
  std::array<std::pair<uint32_t, uint32_t>, 4> image_table{};
  for (size_t i = 0; i < c.images.size(); ++i) {
    if (c.images[i].empty()) continue;
    image_table[i] = {static_cast<uint32_t>(cursor), static_cast<uint32_t>(c.images[i].size())};
    cursor += c.images[i].size();
  }
  cursor = (cursor + 15) & ~static_cast<size_t>(15);
  const size_t buffer_area = cursor;
  const size_t buffer_count = std::min(c.buffers.size(), kMaxBuffers);
  for (size_t i = 0; i < buffer_count; ++i) cursor += c.buffers[i].data.size();

  std::vector<uint8_t> dump(cursor, 0);
  uint8_t* d = dump.data();
  StoreLittleEndian(c.status, d + kStatus);
  StoreLittleEndian(c.cpu_exception, d + kCpuException);
  StoreLittleEndian(c.cpu_fault_address, d + kCpuFaultAddress);
  StoreLittleEndian(c.cpu_link_register, d + kCpuLinkRegister);
  for (size_t i = 0; i < image_table.size(); ++i) {
    StoreLittleEndian(image_table[i].first, d + kImageTable + 8 * i);
    StoreLittleEndian(image_table[i].second, d + kImageTable + 8 * i + 4);
    if (image_table[i].second != 0) {
      std::memcpy(d + image_table[i].first, c.images[i].data(), c.images[i].size());
    }
  }
  StoreLittleEndian(c.firmware_version, d + kFirmwareVersion);
  StoreLittleEndian(c.error_code, d + kErrorCode);
  StoreLittleEndian(c.command, d + kCommand);

  const size_t stage_count = std::min(c.stages.size(), kMaxStages);
  StoreLittleEndian(static_cast<int32_t>(stage_count), d + kStageCount);
  for (size_t i = 0; i < stage_count; ++i) {
    uint8_t* r = d + kStages + kStageRecordSize * i;
    const DumpStage& s = c.stages[i];
    StoreLittleEndian(s.workload_state, r);
    StoreLittleEndian(s.run_count, r + 4);
    StoreLittleEndian(s.run_time_ms, r + 8);
    StoreLittleEndian(s.run_time_us, r + 12);
    StoreLittleEndian(s.status, r + 16);
  }

  const size_t register_count = std::min(c.registers.size(), kMaxRegisters);
  StoreLittleEndian(static_cast<uint32_t>(register_count), d + kRegisterCount);
  for (size_t i = 0; i < register_count; ++i) {
    uint8_t* r = d + kRegisters + kRegisterRecordSize * i;
    StoreLittleEndian(c.registers[i].address, r);
    StoreLittleEndian(c.registers[i].value, r + 8);
  }

  StoreLittleEndian(static_cast<uint32_t>(buffer_area), d + kBufferArea);
  StoreLittleEndian(static_cast<uint32_t>(buffer_count), d + kBufferCount);
  size_t data_offset = 0;
  for (size_t i = 0; i < buffer_count; ++i) {
    const DumpBuffer& b = c.buffers[i];
    uint8_t* r = d + kBuffers + kBufferRecordSize * i;
    StoreLittleEndian(static_cast<uint32_t>(data_offset), r);
    StoreLittleEndian(static_cast<uint32_t>(b.data.size()), r + 4);
    StoreLittleEndian(b.type, r + 8);
    std::memcpy(r + 12, b.tag.data(), std::min(b.tag.size(), kBufferTagSize));
    if (!b.data.empty()) std::memcpy(d + buffer_area + data_offset, b.data.data(), b.data.size());
    data_offset += b.data.size();
  }

  StoreLittleEndian(c.input_flags, d + kInputFlags);
  StoreLittleEndian(c.command_id, d + kCommandId);
  StoreLittleEndian(c.orbeck_input, d + kOrbeckInput);
  StoreLittleEndian(c.feature_bypass_flags, d + kFeatureBypassFlags);
  StoreLittleEndian(c.embedding_version, d + kEmbeddingVersion);
  StoreLittleEndian(c.input_time_ms, d + kInputTimeMs);
  for (size_t i = 0; i < c.model_versions.size(); ++i) {
    const std::string& v = c.model_versions[i];
    std::memcpy(d + kModelVersions + kModelVersionSize * i, v.data(), std::min(v.size(), kModelVersionSize));
  }
  return dump;
}

std::vector<uint8_t> EncodeFaceBuffer(const DumpFace& face) {
  std::vector<int32_t> values = {face.x1, face.y1, face.x2, face.y2};
  for (const auto& landmark : face.landmarks) {
    values.push_back(landmark[0]);
    values.push_back(landmark[1]);
  }
  values.push_back(face.confidence);
  values.push_back(face.pan);
  values.push_back(face.tilt);
  values.push_back(face.roll);
  std::vector<uint8_t> bytes(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) StoreLittleEndian(values[i], &bytes[4 * i]);
  return bytes;
}

}  // namespace host
