/*
 * Collects one incoming message in a reserved stretch of address space that is opened page by
 * page, and moves accepted bytes to a temporary file once the whole reserve is in use. Bytes below
 * data_ are accepted; those from data_ to recv_ have arrived but are not accepted yet. EnsureSpace
 * makes room before ReceiveSpace hands it out. Finish puts a zero byte after the message and, if a
 * file was used, maps that file as one block. ReadAt works before and after Finish, and Reset
 * readies the buffer for another message.
 */
#include "tcp/recv_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vt4::tcp {

namespace {
// File numbers are unique within the process, whichever server the buffer belongs to.
std::atomic<uint32_t> g_spill_counter{0};
}  // namespace

CRecvBufferEnv CRecvBufferEnv::FromSystem(size_t reserve, std::string temp_folder) {
  CRecvBufferEnv env;
  long p = sysconf(_SC_PAGESIZE);
  env.page = p > 0 ? size_t(p) : 4096;
  if (reserve < env.page) reserve = env.page;
  // Rounded up to whole pages: 10000 with 4096-byte pages gives 12288. EnsureSpace depends on
  // this, as it adds one page at a time and tests commit_ for equality with the reserve.
  env.reserve = (reserve + env.page - 1) / env.page * env.page;
  env.temp_folder = std::move(temp_folder);
  return env;
}

// Keeps the pointer, so |env| must outlive the buffer. On failure base_ stays null, and
// EnsureSpace and Finish then return false.
CRecvBuffer::CRecvBuffer(const CRecvBufferEnv* env) : env_(env) {
  void* p =
      mmap(nullptr, env_->reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<uint8_t*>(p);
  if (!Commit(env_->page)) {
    munmap(base_, env_->reserve);
    base_ = nullptr;
  }
}

CRecvBuffer::~CRecvBuffer() {
  CloseFile(true);
  if (base_) munmap(base_, env_->reserve);
}

bool CRecvBuffer::Commit(size_t bytes) {
  if (mprotect(base_ + commit_, bytes, PROT_READ | PROT_WRITE) != 0) return false;
  commit_ += bytes;
  return true;
}

uint8_t* CRecvBuffer::ReceiveSpace(size_t* max) {
  size_t room = commit_ - recv_;
  *max = room < kMaxRead ? room : kMaxRead;
  return base_ + recv_;
}

void CRecvBuffer::MoveUnaccepted() {
  size_t extra = recv_ - data_;
  if (extra && data_) std::memmove(base_, base_ + data_, extra);
  data_ = 0;
  recv_ = extra;
}

bool CRecvBuffer::EnsureSpace() {
  if (!base_) return false;
  // With 4096-byte pages, 1365 free bytes are enough, so the first page serves until recv_ passes
  // 2731.
  if (commit_ >= recv_ + env_->page / 3) return true;
  if (commit_ == env_->reserve) {
    if (!SpillToFile()) return false;
    MoveUnaccepted();
    return true;
  }
  return Commit(env_->page);
}

std::string CRecvBuffer::TempFilePath() const {
  return env_->temp_folder + "/rb_" + std::to_string(getpid()) + "_" + std::to_string(number_) +
         ".tmp";
}

bool CRecvBuffer::AppendToFile(const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = pwrite(fd_, p, n, off_t(file_size_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    file_size_ += uint64_t(w);
  }
  return true;
}

// Leaves data_ unchanged: MoveUnaccepted must follow a success, or the next spill would append the
// same bytes again.
bool CRecvBuffer::SpillToFile() {
  if (env_->temp_folder.empty()) return false;
  if (fd_ < 0) {
    number_ = ++g_spill_counter;
    int fd = open(TempFilePath().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    fd_ = fd;
    file_size_ = 0;
  }
  if (!AppendToFile(base_, data_)) return false;
  return true;
}

bool CRecvBuffer::ReadAt(uint64_t offset, size_t count, void* out) const {
  auto* dst = static_cast<uint8_t*>(out);
  if (finished_ && view_) {
    if (offset + count > file_size_) return false;
    std::memcpy(dst, view_ + offset, count);
    return true;
  }
  // The message begins in the file and continues at base_. With 100 bytes in the file and 50 in
  // memory, reading 20 at offset 90 takes 10 from the file, then 10 from memory offset 0.
  if (fd_ >= 0 && offset < file_size_) {
    uint64_t in_file = file_size_ - offset;
    size_t take = count < in_file ? count : size_t(in_file);
    size_t got = 0;
    while (got < take) {
      ssize_t r = pread(fd_, dst + got, take - got, off_t(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += size_t(r);
    }
    dst += take;
    count -= take;
    offset = 0;
    if (!count) return true;
  } else {
    offset -= file_size_;
  }
  if (offset + count > data_) return false;
  std::memcpy(dst, base_ + offset, count);
  return true;
}

bool CRecvBuffer::Finish() {
  if (!base_) return false;
  if (fd_ < 0 && data_ == commit_ && !EnsureSpace()) return false;
  // Tested again because EnsureSpace may just have spilled a full reserve, which moves the message
  // to the file path below.
  if (fd_ < 0) {
    base_[data_] = 0;
    finished_ = true;
    return true;
  }
  // The memory part joins the file; the zero byte follows it in the file, outside the length.
  if (!SpillToFile()) return false;
  uint64_t message = file_size_;
  MoveUnaccepted();
  static const uint8_t zero = 0;
  if (!AppendToFile(&zero, 1)) return false;
  file_size_ = message;
  void* v = mmap(nullptr, size_t(message + 1), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (v == MAP_FAILED) return false;
  view_ = static_cast<uint8_t*>(v);
  view_size_ = size_t(message + 1);
  finished_ = true;
  return true;
}

void CRecvBuffer::CloseFile(bool remove) {
  if (view_) munmap(view_, view_size_);
  view_ = nullptr;
  view_size_ = 0;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    if (remove) DeleteTempFile();
  }
  file_size_ = 0;
}

void CRecvBuffer::DeleteTempFile() {
  if (number_) unlink(TempFilePath().c_str());
}

void CRecvBuffer::Reset() {
  CloseFile(true);
  // Cleared only after CloseFile, which needs the number to build the path it deletes.
  number_ = 0;
  if (base_ && commit_ > env_->page) {
    // Give the pages back, not just their protection, so a pooled buffer costs one page.
    madvise(base_ + env_->page, commit_ - env_->page, MADV_DONTNEED);
    mprotect(base_ + env_->page, commit_ - env_->page, PROT_NONE);
    commit_ = env_->page;
  }
  finished_ = false;
  recv_ = data_ = 0;
}

}  // namespace vt4::tcp
