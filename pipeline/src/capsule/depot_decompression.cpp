// Turning a downloaded .xz file or VCDIFF delta into the depot's capsule.
#include "pipeline/capsule/depot_decompression.h"

#include <cerrno>
#include <streambuf>
#include <string>
#include <system_error>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/file_handler.h"
#include "pipeline/capsule/vcdiff_decoder.h"
#include "pipeline/capsule/xdelta_patcher.h"
#include "pipeline/capsule/xz_decompression.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

// The input file, opened for reading; io_exception when it cannot be.
file_reader open_input(const depot_temporary_file& input, std::size_t block) {
  std::error_code ec;
  auto file = input.open(ec);
  if (!file) throw io_exception("Failed to open file: " + ec.message());
  return file_reader(std::move(file), block);
}

// A new file of the input's folder for the output, named in `output`; io_exception when none can
// be made.
qorv::filesystem::file_handle create_output(const depot_temporary_file& input, depot_temporary_file& output) {
  if (!input) throw io_exception("Failed to open file");
  std::error_code ec;
  std::string name;
  auto file = input.folder()->create(name, ec);
  if (!file) throw io_exception("Failed to open file: " + ec.message());
  output = depot_temporary_file(input.folder(), name);
  return file;
}

// The patcher reads its delta from a stream: the opened delta file's bytes.
class reader_buffer : public std::streambuf {
 public:
  explicit reader_buffer(file_reader& reader) : reader_(reader) {}

 protected:
  int_type underflow() override {
    if (!reader_.read(static_cast<std::uint32_t>(xdelta_patcher::kBlockSize)) || reader_.size() == 0)
      return traits_type::eof();
    auto* begin = const_cast<char*>(reinterpret_cast<const char*>(reader_.data()));
    setg(begin, begin, begin + reader_.size());
    return traits_type::to_int_type(*begin);
  }

 private:
  file_reader& reader_;
};

// ... and writes its output to one: the new file's writer, whose failure makes the stream bad.
class writer_buffer : public std::streambuf {
 public:
  explicit writer_buffer(file_writer& writer) : writer_(writer) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    writer_.write(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
  }

 private:
  file_writer& writer_;
};

}  // namespace

depot_temporary_file decompress(const depot_temporary_file& download, std::optional<std::uint64_t> expected_size,
                      const std::function<void(std::uint64_t)>& progress) {
  depot_temporary_file output;
  try {
    file_reader reader = open_input(download, std::size_t{1} << 20);
    file_writer writer(create_output(download, output));
    xz_decompress(reader, writer, progress, expected_size);
  } catch (const xz_exception& e) {
    QORV_LOG_ERROR("Exception during XZ decompression: %s", e.what());
    // A failed decode leaves a partial output; it must not outlive the attempt.
    output.remove();
    throw;
  } catch (...) {
    output.remove();
    throw;
  }
  download.remove();
  return output;
}

depot_temporary_file patch_cached_depository(std::istream& source, const depot_temporary_file& delta,
                                   std::optional<std::uint64_t> expected_size,
                                   const std::function<void(std::uint64_t)>& progress) {
  QORV_LOG_DEBUG("Unpacking differential download");
  depot_temporary_file output;
  try {
    file_reader delta_file = open_input(delta, xdelta_patcher::kBlockSize);
    file_writer writer(create_output(delta, output));
    reader_buffer delta_buffer(delta_file);
    writer_buffer out_buffer(writer);
    std::istream delta_stream(&delta_buffer);
    std::ostream out(&out_buffer);
    const std::uint64_t written = xdelta_patcher().patch(source, delta_stream, out, progress, expected_size);
    // A delta cut between two windows is still well formed; only the size tells.
    if (expected_size && written != *expected_size)
      throw xdelta_exception("XDelta library error output is shorter than expected " +
                             std::to_string(static_cast<int>(vcdiff_error::truncated)));
    if (!out) throw io_exception("Write error:" + std::to_string(EIO));
    writer.close();
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Exception during XDelta3 patching: %s", e.what());
    output.remove();
    throw;
  } catch (...) {
    QORV_LOG_ERROR("General exception during XDelta3 patching");
    output.remove();
    throw xdelta_exception("Caught general exception during XDelta3 patching");
  }
  delta.remove();
  return output;
}

}  // namespace qorv::pipeline
