// qorv_delta_apply [--stream] SOURCE DELTA OUTPUT: applies a VCDIFF delta with the pipeline's
// patcher. Exit status 0 on success; otherwise the error on standard error, status 1, and no OUTPUT
// left behind. Paths are Linux paths. With --stream the source is read as a stream the patcher
// cannot map, as the pipeline's cache entries are.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>

#include "pipeline/capsule/xdelta_patcher.h"

namespace {

// Forwards to a file's buffer without being one.
class forwarding_buffer : public std::streambuf {
 public:
  explicit forwarding_buffer(std::streambuf* file) : file_(file) {}

 protected:
  int_type underflow() override { return file_->sgetc(); }
  int_type uflow() override { return file_->sbumpc(); }
  std::streamsize xsgetn(char* s, std::streamsize n) override { return file_->sgetn(s, n); }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    return file_->pubseekoff(off, dir, which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override { return file_->pubseekpos(pos, which); }

 private:
  std::streambuf* file_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool stream = argc == 5 && std::string(argv[1]) == "--stream";
  if (stream) {
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::cerr << "usage: qorv_delta_apply [--stream] SOURCE DELTA OUTPUT\n";
    return 2;
  }
  const std::filesystem::path output = argv[3];
  // Written beside the output and renamed, so that a failure never leaves a partial OUTPUT.
  const std::filesystem::path partial = output.string() + ".partial";
  try {
    std::ifstream source(argv[1], std::ios::binary);
    if (!source) throw std::runtime_error(std::string("cannot open ") + argv[1]);
    std::ifstream delta(argv[2], std::ios::binary);
    if (!delta) throw std::runtime_error(std::string("cannot open ") + argv[2]);
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot create " + partial.string());
      forwarding_buffer forwarded(source.rdbuf());
      std::istream unmapped(&forwarded);
      qorv::pipeline::xdelta_patcher().patch(stream ? unmapped : source, delta, out);
      out.close();
      if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    // An existing OUTPUT is removed first: a rename that replaces a file makes the file system
    // write the new one out at once, which costs more than the patch itself on large outputs.
    std::error_code gone;
    std::filesystem::remove(output, gone);
    std::filesystem::rename(partial, output);
    return 0;
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    std::cerr << "qorv_delta_apply: " << e.what() << "\n";
    return 1;
  }
}
