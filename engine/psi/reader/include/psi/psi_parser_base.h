// CPsiParserBase: the 37-slot interface the TS player drives without knowing which reader it
// holds (the section reader CBdaPsiParser or the client of the PSI parser filter CPsiParser),
// and CPsiParserCache, the part both share: the cached programme list, AV block and stream
// table, the selection, and the slots that only read those caches.
#pragma once

#include <cstdint>

#include "psi/reader_blocks.h"
#include "win/types.h"

namespace vantra::psi {

// Fixes one order of virtual slots for reading programmes, streams and the selection, and adds a
// cache layer that implements 32 of them. That layer leaves Attach, ClearParserInfo, GetInfo,
// SetInfo and Connected to the concrete reader, which knows where its tables come from. The
// trailing numbers count declaration order, so inserting or moving a method shifts the slots after
// it.
class CPsiParserBase {
 public:
  virtual int Attach(void* source, uint32_t country) = 0;  // 0
  virtual int GetProgramCount(uint32_t* out) = 0;
  virtual int GetProgramNumber(uint32_t* out) = 0;
  virtual int SelectProgram(uint32_t number) = 0;
  virtual int GetPmtPid(uint32_t* out) = 0;
  virtual int GetAvPids(uint32_t* out) = 0;  // 5
  virtual int GetPcrPid(uint32_t* out) = 0;
  virtual int GetAudioCount(uint32_t* out) = 0;
  virtual int SetAudioIndex(uint32_t i) = 0;
  virtual int GetAudioType(uint32_t* out) = 0;
  virtual int GetAudioLanguage(uint32_t* out) = 0;  // 10
  virtual int GetVideoCount(uint32_t* out) = 0;
  virtual int SetVideoIndex(uint32_t i) = 0;
  virtual int GetVideoType(uint32_t* out) = 0;
  virtual int RefreshPrograms() = 0;
  virtual int RefreshStreams() = 0;  // 15
  virtual int GetProgramList(ProgramList* block) = 0;
  virtual int GetAvBlock(AvBlock* block) = 0;
  virtual int GetNitPid(uint32_t* out) = 0;
  // Results follow no common status convention: CBdaPsiParser returns 1 here but 0 from its
  // GetInfo and SetInfo.
  virtual int ClearParserInfo() = 0;
  virtual int GetVideoPids(uint32_t* array) = 0;  // 20
  virtual int GetElementaryPids(ElementaryPidList* block) = 0;
  // The block is 64 tables of 1576 bytes, 100864 bytes in all, which is a lot to put on a thread's
  // stack.
  virtual int GetAllStreamTables(AllStreamTables* block) = 0;
  virtual int SetDvb(uint32_t flag) = 0;
  virtual int GetStreamTable(StreamTable* block) = 0;
  virtual int GetTeletextCount(uint32_t* out) = 0;  // 25
  virtual int SetTeletextIndex(uint32_t i) = 0;
  virtual int GetTeletextPid(uint32_t* out) = 0;
  virtual int GetTeletextInfo(uint32_t* type, uint32_t* magazine, uint32_t* page, uint32_t* language) = 0;
  virtual int GetTeletextSubtitlePage(int32_t* out) = 0;
  virtual int GetSubtitleCount(uint32_t* out) = 0;  // 30
  virtual int SetSubtitleIndex(uint32_t i) = 0;
  virtual int GetSubtitlePid(uint32_t* out) = 0;
  virtual int GetSubtitleInfo(uint32_t* type, uint32_t* composition, uint32_t* ancillary, uint32_t* language) = 0;
  // The code decides which block p points to. The table state clears the first 32-bit word at p
  // before answering, so even a small result needs four writable bytes.
  virtual int GetInfo(uint32_t code, void* p) = 0;
  virtual int SetInfo(uint32_t code, void* p) = 0;  // 35
  // Virtual so that an owner holding only this interface can delete either reader and still run
  // its own shutdown, such as the thread join in CBdaPsiParser.
  virtual ~CPsiParserBase() = default;              // 36
};

// Teletext page number of a magazine and a BCD page byte (magazine 0 stands for 8).
int TeletextPageNumber(uint32_t magazine, uint32_t page);

class CPsiParserCache : public CPsiParserBase {
 public:
  int GetProgramCount(uint32_t* out) override;
  int GetProgramNumber(uint32_t* out) override;
  int SelectProgram(uint32_t number) override;
  int GetPmtPid(uint32_t* out) override;
  int GetAvPids(uint32_t* out) override;
  int GetPcrPid(uint32_t* out) override;
  int GetAudioCount(uint32_t* out) override;
  int SetAudioIndex(uint32_t i) override;
  int GetAudioType(uint32_t* out) override;
  int GetAudioLanguage(uint32_t* out) override;
  int GetVideoCount(uint32_t* out) override;
  int SetVideoIndex(uint32_t i) override;
  int GetVideoType(uint32_t* out) override;
  int RefreshPrograms() override;
  int RefreshStreams() override;
  int GetProgramList(ProgramList* block) override;
  int GetAvBlock(AvBlock* block) override;
  int GetNitPid(uint32_t* out) override;
  int GetVideoPids(uint32_t* array) override;
  int GetElementaryPids(ElementaryPidList* block) override;
  int GetAllStreamTables(AllStreamTables* block) override;
  int SetDvb(uint32_t flag) override;
  int GetStreamTable(StreamTable* block) override;
  int GetTeletextCount(uint32_t* out) override;
  int SetTeletextIndex(uint32_t i) override;
  int GetTeletextPid(uint32_t* out) override;
  int GetTeletextInfo(uint32_t* type, uint32_t* magazine, uint32_t* page, uint32_t* language) override;
  int GetTeletextSubtitlePage(int32_t* out) override;
  int GetSubtitleCount(uint32_t* out) override;
  int SetSubtitleIndex(uint32_t i) override;
  int GetSubtitlePid(uint32_t* out) override;
  int GetSubtitleInfo(uint32_t* type, uint32_t* composition, uint32_t* ancillary, uint32_t* language) override;

 protected:
  // Whether the information codes reach a table source (a filter or the reader's tables).
  virtual bool Connected() const = 0;
  // CBdaPsiParser calls this in its constructor and in Attach, each time before it clears the
  // table state.
  void ClearCaches();
  const StreamTableGroup* Group(uint32_t kind) const;

  // These cached blocks and selections are plain members with no lock in this class, unlike the
  // table state, which locks at each entry point.
  ProgramList list_{};
  AvBlock av_{};
  StreamTable st_{};
  uint32_t selected_ = 0;
  uint32_t video_ = 0, audio_ = 0, teletext_ = 0, subtitle_ = 0;
  // Readers keep this flag apart from the table state's own copy: CBdaPsiParser's constructor sets
  // this field and then sends the same value as kInfoDvb.
  uint32_t dvb_ = 0;
};

}  // namespace vantra::psi
