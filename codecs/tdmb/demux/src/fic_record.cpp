#include "tdmb/fic_record.h"

#include <algorithm>
#include <cstring>

namespace tdmb::fic {

uint32_t CopyReply(const uint8_t* buffer, size_t bufferSize, uint8_t* reply, size_t replySize) {
  if (!reply || replySize < 4) return 0;
  uint32_t length = 0;
  if (buffer && bufferSize >= kDataOffset) {
    uint16_t length16 = 0;
    std::memcpy(&length16, buffer + kLengthOffset, 2);
    length = static_cast<uint32_t>(std::min<size_t>({length16, bufferSize - kDataOffset, replySize - 4}));
  }
  std::memcpy(reply, &length, 4);
  if (length) std::memcpy(reply + 4, buffer + kDataOffset, length);
  return length;
}

bool ReadRecord(const uint8_t* reply, size_t replySize, FicRecord& record) {
  record = FicRecord{};
  if (!reply || replySize < 4) return false;
  uint32_t length = 0;
  std::memcpy(&length, reply, 4);
  std::memcpy(&record, reply + 4, std::min<size_t>({length, replySize - 4, sizeof record}));
  // Labels are read as at most their field: a record without terminators stays inside it.
  record.label[sizeof record.label - 1] = 0;
  const int n = std::min<int>(record.serviceCount, kMaxServices);
  bool complete = n > 0 && record.label[0] != 0;
  for (int s = 0; s < n; ++s) {
    record.services[s].label[sizeof record.services[s].label - 1] = 0;
    complete = complete && record.services[s].label[0] != 0;
  }
  return complete;
}

int FillEnsembleInfo(const FicRecord& record, uint32_t frequency, DmbEnsembleInfo& info) {
  const int n = std::min<int>(record.serviceCount, kMaxServices);
  if (n == 0) return 0;
  info.frequency = frequency;
  info.serviceCount = static_cast<uint16_t>(n);
  info.ensembleId = record.ensembleId;
  static_assert(sizeof info.label == sizeof record.label);
  std::memcpy(info.label, record.label, sizeof info.label);
  for (int s = 0; s < n; ++s) {
    const FicService& f = record.services[s];
    DmbServiceInfo& o = info.services[s];
    o = DmbServiceInfo{};
    o.attribute = f.attribute;
    o.serviceId = f.serviceId;
    o.transportMode = f.transportMode[0];
    o.subChannelId = f.subChannelId[0];
    static_assert(sizeof o.label >= sizeof f.label);
    std::memcpy(o.label, f.label, sizeof f.label);
  }
  return n;
}

}  // namespace tdmb::fic
