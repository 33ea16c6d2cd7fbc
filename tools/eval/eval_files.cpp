#include "tools/eval/eval_files.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>
#include <google/protobuf/text_format.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <limits>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string_view>

#include "biometrics/face/thread/threadpool.h"
#include "pelorin_debug.pb.h"

namespace nimbra {
namespace pelorin {
namespace test {

namespace {

constexpr char kExtraParamUseForEnrollment[] = "use_for_enrollment";

struct InputFileKind {
  const char* kind;
  const char* extension;
};

constexpr InputFileKind kInputFileKinds[] = {
    {"flood_left", ".bin"},  {"flood_right", ".bin"}, {"dot_left", ".bin"},
    {"dot_right", ".bin"},   {"calibration", ".txt"}, {"extra_params", ".yaml"},
};

bool RemoveFileIfExists(const std::string& path, std::ostream& err) {
  std::string error;
  if (!android::base::RemoveFileIfExists(path, &error)) {
    err << "Unable to remove file: " << path << ". Error: " << error << "\n";
    return false;
  }
  return true;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// One calibration field: decimal with an optional sign, or hexadecimal after "0x"/"0X", filling
// the whole field and within the signed 32-bit range.
bool ParseCalibrationValue(const std::string& field, int32_t* value) {
  const int base = android::base::StartsWith(field, "0x") || android::base::StartsWith(field, "0X")
                       ? 16
                       : 10;
  const char* begin = field.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(begin, &end, base);
  if (end == begin || end != begin + field.size() || errno == ERANGE || parsed < INT32_MIN ||
      parsed > INT32_MAX) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Finds, from `*pos` on, the first line that the pattern "(.+):(.+)" matches, with '.' standing
// for anything but a line end ('\n' or '\r') as in the ECMAScript grammar: each line is matched
// on its own, since RE2's '.' would take '\r'. RE2 runs in linear time; the standard library's
// matcher recursed per character and overflowed the stack on long lines.
// On a match `*pos` moves to the end of the matched line.
bool FindKeyValueLine(const std::string& text, size_t* pos, std::string* key, std::string* value) {
  // Latin-1: every byte is one character, whether or not the file is UTF-8.
  static const RE2* const pattern = new RE2("(.+):(.+)", RE2::Latin1);
  size_t start = *pos;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const re2::StringPiece line(text.data() + start, end - start);
    re2::StringPiece groups[3];
    if (pattern->Match(line, 0, line.size(), RE2::UNANCHORED, groups, 3)) {
      key->assign(groups[1].data(), groups[1].size());
      value->assign(groups[2].data(), groups[2].size());
      *pos = end;
      return true;
    }
    start = end + 1;
  }
  *pos = text.size();
  return false;
}

// The text format's escaping of string and bytes values (octal for bytes outside the printable
// ASCII range, backslash escapes for the quotes, the backslash and \n \r \t), done with a table
// instead of a branch per byte: the images in a debug entry are a million bytes of noise. Gives
// exactly the text of the library's own escaping.
class EscapeTable {
 public:
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      char* text = text_[c];
      switch (c) {
        case '\n': Set(c, "\\n"); break;
        case '\r': Set(c, "\\r"); break;
        case '\t': Set(c, "\\t"); break;
        case '\"': Set(c, "\\\""); break;
        case '\'': Set(c, "\\'"); break;
        case '\\': Set(c, "\\\\"); break;
        default:
          if (c < 0x20 || c > 0x7E) {
            text[0] = '\\';
            text[1] = static_cast<char>('0' + c / 64);
            text[2] = static_cast<char>('0' + (c % 64) / 8);
            text[3] = static_cast<char>('0' + c % 8);
            length_[c] = 4;
          } else {
            text[0] = static_cast<char>(c);
            length_[c] = 1;
          }
      }
    }
    // Two bytes at a time: half the steps for the long values.
    for (int first = 0; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        const int pair = first * 256 + second;
        std::memcpy(pair_text_[pair], text_[first], 4);
        std::memcpy(pair_text_[pair] + length_[first], text_[second], 4);
        pair_length_[pair] = static_cast<uint8_t>(length_[first] + length_[second]);
      }
    }
  }

  // Writes the escaped `size` bytes at `in` to `out`, which has room for 4 * size + 4
  // characters, and returns the end of the escaped text.
  char* Escape(const char* in, size_t size, char* out) const {
    // Every step stores the longest text it can give and advances by the text's own length.
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    size_t i = 0;
    for (; i + 2 <= size; i += 2) {
      const int pair = bytes[i] * 256 + bytes[i + 1];
      std::memcpy(out, pair_text_[pair], 8);
      out += pair_length_[pair];
    }
    if (i < size) {
      std::memcpy(out, text_[bytes[i]], 4);
      out += length_[bytes[i]];
    }
    return out;
  }

 private:
  void Set(int c, const char* text) {
    std::memcpy(text_[c], text, 2);
    length_[c] = 2;
  }

  char text_[256][4] = {};
  uint8_t length_[256] = {};
  char pair_text_[256 * 256][8] = {};
  uint8_t pair_length_[256 * 256] = {};
};

// The library's default field value printer, with the escaping of string and bytes values left
// for later: the library's text generator looks at every character it is given for line ends
// (to indent), which for megabytes of escaped image bytes costs more than the escaping. Each value
// is printed as a marker byte between its quotes, and Splice puts the escaped values in place of
// the markers. The marker, 0x01, never appears in printed text otherwise: every byte below 0x20
// of a value is escaped, and names and numbers are plain ASCII.
class DeferredEscapingValuePrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  static constexpr char kMarker = '\x01';
  // Escaped values are handed on in pieces of this many bytes, so that writing can start early.
  static constexpr size_t kSlice = 64 * 1024;

  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    deferred_.push_back(&value);
    generator->PrintLiteral("\"\x01\"");
  }
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    PrintString(value, generator);
  }

  // The printed text with each marker replaced by its escaped value, into `*out` (which only
  // grows); returns the text's length. The values must still be alive. Forgets the values.
  // `ready(n)` is told, as the text grows, that its first n bytes are final; they lie at
  // out->data(), which no longer moves once the first call is made.
  template <typename Ready>
  bool Splice(const char* printed, size_t size, std::string* out, size_t* length,
              const Ready& ready) const {
    size_t room = size + 4;
    for (const std::string* value : deferred_) room += 4 * value->size();
    if (out->size() < room) out->resize(room);
    char* const start = out->data();
    char* next = start;
    const char* const end = printed + size;
    size_t used = 0;
    bool matched = true;
    while (printed < end) {
      const char* marker = static_cast<const char*>(std::memchr(printed, kMarker, end - printed));
      const char* segment_end = marker == nullptr ? end : marker;
      std::memcpy(next, printed, segment_end - printed);
      next += segment_end - printed;
      if (marker == nullptr) break;
      if (used == deferred_.size()) {
        matched = false;
        break;
      }
      const std::string& value = *deferred_[used++];
      for (size_t at = 0; at < value.size(); at += kSlice) {
        next = table_.Escape(value.data() + at, std::min(kSlice, value.size() - at), next);
        ready(static_cast<size_t>(next - start));
      }
      printed = marker + 1;
    }
    const bool all_used = matched && used == deferred_.size();
    deferred_.clear();
    *length = static_cast<size_t>(next - start);
    return all_used;
  }

  void Forget() const { deferred_.clear(); }

 private:
  const EscapeTable table_;
  mutable std::vector<const std::string*> deferred_;
};

// A text stream into a string that only ever grows: the text of one set takes the storage the
// previous set's text left, without zero-filling or faulting it in again.
class ReusedStringOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit ReusedStringOutputStream(std::string* target) : target_(target) {}
  bool Next(void** data, int* size) override {
    if (used_ == target_->size()) {
      target_->resize(std::max<size_t>(kMinimumSize, target_->size() * 2));
    }
    const size_t available =
        std::min<size_t>(target_->size() - used_, std::numeric_limits<int>::max());
    *data = target_->data() + used_;
    *size = static_cast<int>(available);
    used_ += available;
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(used_); }

 private:
  static constexpr size_t kMinimumSize = 1 << 20;
  std::string* const target_;
  size_t used_ = 0;
};

// What the writers keep from one set to the next. The tool runs on one thread; one workspace per
// thread keeps the functions safe to call from any.
struct OutputWorkspace {
  OutputWorkspace() : value_printer(new DeferredEscapingValuePrinter()) {
    printer.SetDefaultFieldValuePrinter(value_printer);  // takes ownership
  }
  google::protobuf::TextFormat::Printer printer;
  const DeferredEscapingValuePrinter* value_printer;
  std::string binary;
  std::string printed;
  std::string text;
};

OutputWorkspace& Workspace() {
  thread_local OutputWorkspace workspace;
  return workspace;
}

enum class WriteOutcome { kWritten, kOpenFailed, kWriteFailed };

// A file written under a hidden temporary name beside its final one and renamed into place, so
// that a full disk or an interrupted run never leaves a partial file under the final name.
// Symbolic links are not followed. Nothing is left behind: the temporary file is removed unless
// it was renamed.
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& path) : path_(path) {
    const size_t slash = path.find_last_of('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    temporary_ = path.substr(0, name_start) + "." + path.substr(name_start) + ".tmp";
  }
  ~AtomicFile() { Discard(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Writes the bytes `source` hands out to the temporary file: `source->Next(&data, &size)`
  // gives the next bytes and false at the end; `source->Complete()` then tells whether they were
  // all there.
  template <typename Source>
  WriteOutcome Write(Source* source) {
    android::base::unique_fd fd(TEMP_FAILURE_RETRY(
        open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)));
    if (fd == -1) return WriteOutcome::kOpenFailed;
    created_ = true;
    bool written = true;
    const char* data = nullptr;
    size_t size = 0;
    while (written && source->Next(&data, &size)) {
      while (size > 0) {
        const ssize_t n = TEMP_FAILURE_RETRY(write(fd.get(), data, size));
        if (n <= 0) {
          written = false;
          break;
        }
        data += n;
        size -= static_cast<size_t>(n);
      }
    }
    if (close(fd.release()) != 0) written = false;
    if (!source->Complete()) written = false;
    return written ? WriteOutcome::kWritten : WriteOutcome::kWriteFailed;
  }
  // Gives the written file its final name.
  bool Commit() {
    if (!created_ || rename(temporary_.c_str(), path_.c_str()) != 0) return false;
    created_ = false;
    return true;
  }
  void Discard() {
    if (created_) unlink(temporary_.c_str());
    created_ = false;
  }

 private:
  const std::string path_;
  std::string temporary_;
  bool created_ = false;
};

// Write, then Commit.
template <typename Source>
WriteOutcome WriteFileAtomically(const std::string& path, Source* source) {
  AtomicFile file(path);
  const WriteOutcome outcome = file.Write(source);
  if (outcome != WriteOutcome::kWritten) return outcome;
  return file.Commit() ? WriteOutcome::kWritten : WriteOutcome::kWriteFailed;
}

// Bytes that are all there.
class BufferSource {
 public:
  BufferSource(const char* data, size_t size) : data_(data), size_(size) {}
  bool Next(const char** data, size_t* size) {
    if (handed_out_) return false;
    handed_out_ = true;
    *data = data_;
    *size = size_;
    return true;
  }
  bool Complete() const { return true; }

 private:
  const char* const data_;
  const size_t size_;
  bool handed_out_ = false;
};

}  // namespace

// One job at a time for its owner on a thread of its own (a serial pool), waiting between jobs.
class Worker {
 public:
  Worker() { pool_.StartWorkers(/*high_priority=*/false); }

  // Starts the job; the previous one must have been waited for.
  void Run(std::function<void()> job) {
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    pool_.Schedule([job = std::move(job), done] {
      job();
      done->set_value();
    });
  }
  void Wait() {
    if (finished_.valid()) finished_.get();
  }

 private:
  thread::SerialThreadPool pool_;
  std::future<void> finished_;
};

// Texts of entries, printed and escaped on a thread of its own while the caller writes the part
// of each that is ready: the escaping of an entry's images then overlaps writing its text. The
// thread lives as long as the producer and waits between jobs (a thread started per entry would
// first wait for a processor on a busy machine). During a job the workspace's printer and text
// storage and the entry belong to the producing thread; the caller must not change the entry
// until Finish.
class TextProducer {
 public:
  // Starts a job; the previous one must be finished.
  void Begin(OutputWorkspace* workspace, const PelorinDebugEntry& entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ = nullptr;
      ready_ = 0;
      handed_out_ = 0;
      printed_ = false;
      done_ = false;
    }
    worker_.Run([this, workspace, &entry] { Produce(workspace, entry); });
  }
  // The source side: waits for a piece worth a write (or the end) beyond what was handed out.
  bool Next(const char** data, size_t* size) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_ || ready_ - handed_out_ >= kWriteSize; });
    if (ready_ == handed_out_) return false;
    *data = text_ + handed_out_;
    *size = ready_ - handed_out_;
    handed_out_ = ready_;
    return true;
  }
  // Whether the whole text was printed; waits for the end of the text.
  bool Complete() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return printed_;
  }
  // Waits for the end of the job.
  void Finish() { worker_.Wait(); }

 private:
  // Large enough to keep the number of writes small, small enough to start writing early.
  static constexpr size_t kWriteSize = 256 * 1024;

  void Produce(OutputWorkspace* workspace, const PelorinDebugEntry& entry) {
    size_t length = 0;
    bool printed;
    {
      ReusedStringOutputStream stream(&workspace->printed);
      // The printer hands the stream's unused bytes back before it returns.
      printed = workspace->printer.Print(entry, &stream) &&
                workspace->value_printer->Splice(
                    workspace->printed.data(), static_cast<size_t>(stream.ByteCount()),
                    &workspace->text, &length,
                    [this, workspace](size_t ready) { Publish(workspace->text.data(), ready); });
    }
    workspace->value_printer->Forget();
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = workspace->text.data();
    ready_ = printed ? length : handed_out_;
    printed_ = printed;
    done_ = true;
    changed_.notify_all();
  }
  void Publish(const char* text, size_t ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    ready_ = ready;
    if (ready_ - handed_out_ >= kWriteSize) changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // The job's text, guarded by mutex_: the first ready_ bytes at text_ are final.
  const char* text_ = nullptr;
  size_t ready_ = 0;
  size_t handed_out_ = 0;
  bool printed_ = false;
  bool done_ = false;  // the job is over
  Worker worker_;  // last: its thread stops before the members above go
};

namespace {

// Fills `*buffer` with the bytes. A valid buffer of that size left from an earlier set takes
// them in place; otherwise a new buffer is made and moved in.
bool Populate(const void* data, size_t size, SimpleHardwareBuffer* buffer) {
  if (buffer->valid() && buffer->size() == size && buffer->SetData(data, size)) return true;
  *buffer = SimpleHardwareBuffer(data, size);
  return buffer->valid();
}

}  // namespace

void WriteImageSetField(int value, int width, std::ostream* stream) {
  const char fill = stream->fill('0');
  *stream << std::right << std::setw(width) << value;
  stream->fill(fill);
}

std::string CreateInputFileName(InputFileType type, int index, int width) {
  if (width < 1 || static_cast<int>(type) < 0 ||
      static_cast<size_t>(type) >= sizeof(kInputFileKinds) / sizeof(kInputFileKinds[0])) {
    return "INVALID";
  }
  std::ostringstream name;
  WriteImageSetField(index, width, &name);
  name << "_" << kInputFileKinds[type].kind << kInputFileKinds[type].extension;
  return name.str();
}

std::string CreateInputFilePath(const std::string& input_directory, InputFileType type, int index) {
  return input_directory + "/" + CreateInputFileName(type, index, kImageSetFieldWidth);
}

std::string CreateDebugDataFileName(int index, bool text_format) {
  std::ostringstream name;
  name << "debug_data_";
  WriteImageSetField(index, kImageSetFieldWidth, &name);
  name << (text_format ? ".textproto" : ".proto");
  return name.str();
}

namespace {

// LoadBinaryFile into `size` bytes at `out`.
bool ReadFilePrefix(const std::string& path, size_t size, void* out, std::ostream& err) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    err << "Failed to open: " << path << "\n";
    return false;
  }
  file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  if (!file || file.eof()) {
    err << "Failed to read from: " << path << " read characters: " << file.gcount() << "\n";
    return false;
  }
  return true;
}

}  // namespace

bool LoadBinaryFile(const std::string& path, size_t size, std::vector<uint8_t>* out,
                    std::ostream& err) {
  CHECK(out != nullptr);
  // Resized without zeroing what a vector of the right size already holds: a read that fails
  // leaves bytes the caller discards, and a full read overwrites them all.
  out->resize(size);
  return ReadFilePrefix(path, size, out->data(), err);
}

bool ParseCalibrationFile(const std::string& path, SOSCalibration* out, std::ostream& err) {
  CHECK(out != nullptr);
  std::string content;
  if (!android::base::ReadFileToString(path, &content, /*follow_symlinks=*/false)) return false;
  const std::vector<std::string> fields = android::base::Split(content, ",");
  if (fields.size() < static_cast<size_t>(::android::biometrics::face::kSOSCalibrationValueCount)) {
    err << "Calibration file did not have enough elements!\n";
    return false;
  }
  for (int i = 0; i < ::android::biometrics::face::kSOSCalibrationValueCount; ++i) {
    const std::string field = android::base::Trim(fields[i]);
    int32_t value = 0;
    if (!ParseCalibrationValue(field, &value)) {
      err << "Failed to parse value: " << field << "\n";
      return false;
    }
    out->values[i] = value;
  }
  return true;
}

bool LoadInputsFromFileSystem(const std::string& flood_left_path, const std::string& flood_right_path,
                              const std::string& dot_right_path, const std::string& dot_left_path,
                              const std::string& calibration_path, SimpleHardwareBuffer* flood_left,
                              SimpleHardwareBuffer* flood_right, SimpleHardwareBuffer* dot_right,
                              SimpleHardwareBuffer* dot_left, SimpleHardwareBuffer* calibration,
                              std::ostream& err) {
  struct Image {
    const std::string& path;
    SimpleHardwareBuffer* buffer;
    const char* kind;
  };
  const Image images[] = {
      {flood_left_path, flood_left, "flood_left"},
      {flood_right_path, flood_right, "flood_right"},
      {dot_right_path, dot_right, "dot_right"},
      {dot_left_path, dot_left, "dot_left"},
  };
  CHECK(flood_left != nullptr && flood_right != nullptr && dot_right != nullptr &&
        dot_left != nullptr && calibration != nullptr);
  // The bytes of an image whose buffer is not there yet (the first set), kept for the next
  // such set: a fresh vector per image would be faulted in anew.
  thread_local std::vector<uint8_t> bytes[4];
  bool read_in_place[4] = {};
  for (int i = 0; i < 4; ++i) {
    // A buffer of the right size left from an earlier set takes the file's bytes straight in.
    SimpleHardwareBuffer* buffer = images[i].buffer;
    if (buffer->valid() && buffer->size() == kImageSizeBytes) {
      bool called = false;
      bool read = false;
      const bool unlocked = buffer->Fill([&](void* address, size_t) {
        called = true;
        read = ReadFilePrefix(images[i].path, kImageSizeBytes, address, err);
      });
      if (called && !read) return false;
      read_in_place[i] = unlocked;
      // A buffer that could not be locked or unlocked is made anew below, as for the first set.
    }
    if (!read_in_place[i] && !LoadBinaryFile(images[i].path, kImageSizeBytes, &bytes[i], err)) {
      return false;
    }
  }
  SOSCalibration sos = {};
  if (!ParseCalibrationFile(calibration_path, &sos, err)) return false;

  for (int i = 0; i < 4; ++i) {
    if (read_in_place[i]) continue;
    if (!Populate(bytes[i].data(), bytes[i].size(), images[i].buffer)) {
      err << "Failed to populate " << images[i].kind << " hardware buffer.\n";
      return false;
    }
  }
  if (!Populate(&sos, sizeof(sos), calibration)) {
    err << "Failed to populate calibration hardware buffer.\n";
    return false;
  }
  return true;
}

bool ParseExtraParamsFile(const std::string& path, bool* use_for_enrollment, std::ostream& err) {
  CHECK(use_for_enrollment != nullptr);
  std::string text;
  if (!android::base::ReadFileToString(path, &text, /*follow_symlinks=*/false)) {
    err << "File not found: " << path << "\n";
    *use_for_enrollment = true;
    return true;
  }
  size_t pos = 0;
  std::string key;
  std::string value;
  while (FindKeyValueLine(text, &pos, &key, &value)) {
    key = android::base::Trim(key);
    if (EqualsIgnoringCase(key, kExtraParamUseForEnrollment)) {
      *use_for_enrollment = android::base::Trim(value) == "1";
      return true;
    }
    err << "Unknown extra parameter '" << key << "' in file: " << path << "\n";
  }
  err << "Failed to parse extra parameter file: " << path << "\n";
  return false;
}

namespace {

// WriteDebugDataBinaryProtoFile with the serialized bytes in `*storage`, which only grows.
bool WriteBinaryFile(const std::string& path, const PelorinDebugEntry& entry, std::string* storage,
                     std::ostream& err) {
  if (!RemoveFileIfExists(path, err)) return false;
  const size_t size = entry.ByteSizeLong();
  if (storage->size() < size) storage->resize(size);
  entry.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(storage->data()));
  BufferSource source(storage->data(), size);
  switch (WriteFileAtomically(path, &source)) {
    case WriteOutcome::kWritten:
      return true;
    case WriteOutcome::kOpenFailed:
      err << "Unable to open file for write: " << path << "\n";
      return false;
    case WriteOutcome::kWriteFailed:
      err << "Failed to write data to file: " << path << "\n";
      return false;
  }
  return false;
}

}  // namespace

bool WriteDebugDataBinaryProtoFile(const std::string& path, const PelorinDebugEntry& entry,
                                   std::ostream& err) {
  return WriteBinaryFile(path, entry, &Workspace().binary, err);
}

namespace {

// WriteDebugDataTextProtoFile with the text of the producer's current job.
bool WriteTextFile(const std::string& path, TextProducer* producer, std::ostream& err) {
  if (!RemoveFileIfExists(path, err)) return false;
  if (WriteFileAtomically(path, producer) != WriteOutcome::kWritten) {
    err << "Failed to write data to file: " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

bool WriteDebugDataTextProtoFile(const std::string& path, const PelorinDebugEntry& entry,
                                 std::ostream& err) {
  TextProducer producer;
  producer.Begin(&Workspace(), entry);
  const bool written = WriteTextFile(path, &producer, err);
  producer.Finish();
  return written;
}

DebugDataWriter::DebugDataWriter()
    : producer_(std::make_unique<TextProducer>()),
      binary_worker_(std::make_unique<Worker>()),
      files_worker_(std::make_unique<Worker>()),
      entry_(std::make_unique<PelorinDebugEntry>()) {}

DebugDataWriter::~DebugDataWriter() {
  // The files worker's job uses the producer and the binary worker.
  if (pending_) files_worker_->Wait();
}

void DebugDataWriter::Start(std::string binary_path, std::string text_path,
                            PelorinDebugEntry entry) {
  CHECK(!pending_) << "a write was started before the previous one was finished";
  // The previous set's entry goes with the argument, on the caller's thread.
  *entry_ = std::move(entry);
  written_ = false;
  messages_.str("");
  pending_ = true;
  files_worker_->Run([this, binary_path = std::move(binary_path),
                      text_path = std::move(text_path)] {
    written_ = WriteFiles(binary_path, text_path, messages_);
  });
}

bool DebugDataWriter::Finish(std::ostream& err) {
  if (!pending_) return false;
  files_worker_->Wait();
  pending_ = false;
  err << messages_.str();
  return written_;
}

bool DebugDataWriter::Write(const std::string& binary_path, const std::string& text_path,
                            const PelorinDebugEntry& entry, std::ostream& err) {
  Start(binary_path, text_path, entry);
  return Finish(err);
}

bool DebugDataWriter::WriteFiles(const std::string& binary_path, const std::string& text_path,
                                 std::ostream& err) {
  // Three at once: the producer's thread prints the text, the binary worker writes the binary
  // file and this thread writes the text to its temporary file. The text file takes its final
  // name (and replaces an earlier one) only once the binary file was written, so that the files
  // and the messages are those of the two writers one after the other.
  OutputWorkspace& workspace = Workspace();
  AtomicFile text(text_path);
  bool binary_written = false;
  std::ostringstream binary_messages;
  producer_->Begin(&workspace, *entry_);
  binary_worker_->Run([&] {
    binary_written = WriteBinaryFile(binary_path, *entry_, &workspace.binary, binary_messages);
  });
  const WriteOutcome text_outcome = text.Write(producer_.get());
  producer_->Finish();
  binary_worker_->Wait();
  err << binary_messages.str();
  if (!binary_written || !RemoveFileIfExists(text_path, err)) return false;
  if (text_outcome != WriteOutcome::kWritten || !text.Commit()) {
    err << "Failed to write data to file: " << text_path << "\n";
    return false;
  }
  return true;
}

}  // namespace test
}  // namespace pelorin
}  // namespace nimbra
