// A connection's receive buffer: a reserved address range whose pages are committed one at a
// time. A message longer than the range spills to a temporary file in chunks and is mapped
// whole when it is finished, so any request arrives as one contiguous block while the resident
// buffer never grows beyond one reserve per connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vt4::tcp {

// Values shared by every buffer of one server; written once before its threads start.
struct CRecvBufferEnv {
  size_t page = 4096;       // P
  size_t reserve = 65536;   // R, a whole number of pages
  std::string temp_folder;  // where spill files go; empty disables spilling
  // Page size of the system and |reserve| rounded up to it.
  static CRecvBufferEnv FromSystem(size_t reserve, std::string temp_folder);
};

class CRecvBuffer {
 public:
  static constexpr size_t kMaxRead = 32768;

  explicit CRecvBuffer(const CRecvBufferEnv* env);
  virtual ~CRecvBuffer();
  CRecvBuffer(const CRecvBuffer&) = delete;
  CRecvBuffer& operator=(const CRecvBuffer&) = delete;

  // False when the range could not be reserved; such a buffer accepts nothing.
  bool Valid() const { return base_ != nullptr; }

  // Where the next read puts its bytes and how many it may take (at most kMaxRead).
  uint8_t* ReceiveSpace(size_t* max);
  // |n| bytes arrived at the receive position.
  void Advance(size_t n) { recv_ += n; }
  // Accepts every arrived byte as message data.
  void AcceptAll() { data_ = recv_; }

  // Run after every read: commits the next page, or spills when the range is full.
  bool EnsureSpace();
  // Copies |count| bytes of the logical message (file, then memory) at |offset|.
  bool ReadAt(uint64_t offset, size_t count, void* out) const;
  // Lays the message out for reading, followed by one zero byte; maps the file if there is one.
  bool Finish();
  // Back to the state after construction: file deleted, pages after the first decommitted.
  void Reset();
  bool SpillToFile();
  void DeleteTempFile();

  bool Finished() const { return finished_; }
  bool HasFile() const { return fd_ >= 0; }
  // Start of the finished message (the mapped view when spilled, else the range).
  const uint8_t* Message() const { return view_ ? view_ : base_; }
  // Logical message length: file bytes + accepted bytes in memory.
  uint64_t Length() const { return file_size_ + data_; }
  size_t Committed() const { return commit_; }
  std::string TempFilePath() const;

 private:
  void MoveUnaccepted();
  bool Commit(size_t bytes);
  bool AppendToFile(const uint8_t* p, size_t n);
  void CloseFile(bool remove);

  const CRecvBufferEnv* env_;
  uint8_t* base_ = nullptr;
  size_t commit_ = 0;  // committed bytes from base
  size_t recv_ = 0;    // receive position
  size_t data_ = 0;    // end of accepted data
  int fd_ = -1;
  uint64_t file_size_ = 0;  // message bytes in the file (the trailing zero excluded)
  uint8_t* view_ = nullptr;
  size_t view_size_ = 0;
  uint32_t number_ = 0;
  bool finished_ = false;
};

}  // namespace vt4::tcp
