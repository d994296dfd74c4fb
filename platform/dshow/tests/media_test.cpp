// Media types, samples and allocators.
#include <gtest/gtest.h>

#include <thread>

#include "dshow/allocator.h"
#include "dshow/base.h"
#include "dshow/filters.h"

namespace {

// Exercises media types, the memory allocator's samples, container sniffing and name conversion,
// each test standing alone. The allocator tests follow the order the interface demands:
// SetProperties, then Commit, then GetBuffer, with Release handing a sample back to the pool. Most
// checks compare exact HRESULTs, because several outcomes differ only in which success or failure
// code comes back.
TEST(MediaType, DeepCopyAndEqualityCompareFormatBytes) {
  CMediaType a(&MEDIATYPE_Video);
  a.SetSubtype(&MEDIASUBTYPE_RGB32);
  a.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(a.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->bmiHeader.biWidth = 720;
  CMediaType b = a;
  ASSERT_NE(a.Format(), b.Format());  // deep copy
  EXPECT_TRUE(a == b);
  // Both types still carry the same GUIDs, so the inequality can come only from the format block:
  // 720 in one, 704 in the other.
  reinterpret_cast<VIDEOINFOHEADER*>(b.Format())->bmiHeader.biWidth = 704;
  EXPECT_FALSE(a == b);

  // CreateMediaType allocates a structure with its own format block, and DeleteMediaType frees
  // both. The temporary in the comparison copies from raw, so raw must stay alive until that line
  // is done.
  AM_MEDIA_TYPE* raw = CreateMediaType(&a);
  EXPECT_TRUE(CMediaType(*raw) == a);
  DeleteMediaType(raw);

  CMediaType partial(&MEDIATYPE_Video);
  // Only the major type is set in partial; its null subtype and format type act as wildcards. Once
  // a subtype is named it must match, and YUY2 is not RGB32.
  EXPECT_TRUE(a.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_YUY2);
  EXPECT_FALSE(a.MatchesPartial(&partial));
}

TEST(Sample, TimesFlagsAndAttachedType) {
  ComPtr<IMemAllocator> alloc;
  ASSERT_EQ(CreateMemoryAllocator(alloc.put()), S_OK);
  // Two buffers of 1000 bytes, aligned to 16, with no prefix. An allocator may grant more than was
  // asked for, hence the check for at least 1000.
  ALLOCATOR_PROPERTIES want{2, 1000, 16, 0}, got{};
  ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
  EXPECT_EQ(got.cBuffers, 2);
  EXPECT_GE(got.cbBuffer, 1000);
  ASSERT_EQ(alloc->Commit(), S_OK);

  IMediaSample* s = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE* p = nullptr;
  s->GetPointer(&p);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);

  REFERENCE_TIME a = 0, b = 0;
  EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME start = 100;
  s->SetTime(&start, nullptr);
  // A start without a stop is a success code of its own, so SUCCEEDED alone would not tell a
  // caller that the stop time is missing.
  EXPECT_EQ(s->GetTime(&a, &b), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(a, 100);
  s->SetTime(nullptr, nullptr);  // clears
  EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->SetActualDataLength(s->GetSize() + 1), VFW_E_BUFFER_OVERFLOW);

  CMediaType mt(&MEDIATYPE_Video);
  s->SetMediaType(&mt);
  ComPtr<IMediaSample2> s2;
  ASSERT_EQ(s->QueryInterface(IID_IMediaSample2, s2.put_void()), S_OK);
  AM_SAMPLE2_PROPERTIES props{};
  s2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props));
  // SetMediaType on the sample shows up as this flag in the extended properties.
  EXPECT_TRUE(props.dwSampleFlags & AM_SAMPLE_TYPECHANGED);
  props.dwTypeSpecificFlags = AM_VIDEO_FLAG_WEAVE;
  props.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  EXPECT_EQ(s2->SetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)), S_OK);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  // s2 holds a second reference to the same sample. Unless it goes first, Release leaves the
  // sample out of the pool, and the second of the two GetBuffer calls below would block forever.
  s2.reset();
  s->Release();

  // Back in the pool, a sample forgets its flags and type.
  ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  IMediaSample* other = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&other, nullptr, nullptr, 0), S_OK);
  // With both buffers taken out, the used sample is among them whatever order the pool hands them
  // out in.
  for (IMediaSample* x : {s, other}) {
    AM_MEDIA_TYPE* t = nullptr;
    EXPECT_EQ(x->GetMediaType(&t), S_FALSE);
    EXPECT_EQ(x->IsSyncPoint(), S_FALSE);
  }
  s->Release();
  other->Release();
}

TEST(Allocator, DecommitReleasesAWaitingGetBuffer) {
  ComPtr<IMemAllocator> alloc;
  CreateMemoryAllocator(alloc.put());
  ALLOCATOR_PROPERTIES want{1, 64, 1, 0}, got{};
  alloc->SetProperties(&want, &got);
  IMediaSample* s = nullptr;
  EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(alloc->Commit(), S_OK);
  ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  EXPECT_EQ(alloc->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(alloc->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);

  HRESULT waited = S_OK;
  std::thread t([&] {
    IMediaSample* x = nullptr;
    waited = alloc->GetBuffer(&x, nullptr, nullptr, 0);  // blocks: the only buffer is out
  });
  // The outcome does not depend on timing: a GetBuffer that starts only after the decommit fails
  // with the same code as one already waiting.
  alloc->Decommit();
  // The join must come before waited is read, since the thread writes it without a lock.
  t.join();
  EXPECT_EQ(waited, VFW_E_NOT_COMMITTED);
  s->Release();  // last one back frees the buffers
  ASSERT_EQ(alloc->Commit(), S_OK);
  ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  s->Release();
}

TEST(Sniff, RecognisesContainersFromTheirFirstBytes) {
  std::vector<BYTE> ts(188 * 3, 0);
  ts[0] = ts[188] = ts[376] = 0x47;
  EXPECT_EQ(dshow::SniffSubtype(ts.data(), ts.size()), MEDIASUBTYPE_MPEG2_TRANSPORT);
  // Two sync bytes at the right distance are not enough when the buffer has room for a third.
  ts[376] = 0;
  EXPECT_EQ(dshow::SniffSubtype(ts.data(), ts.size()), GUID_NULL);
  // Both program streams open with the same pack start code; the next byte decides. Its top bits
  // are 01 for MPEG-2 (0x44) and 0010 for MPEG-1 (0x21).
  const BYTE ps2[] = {0, 0, 1, 0xBA, 0x44, 0, 0, 0};
  const BYTE ps1[] = {0, 0, 1, 0xBA, 0x21, 0, 0, 0};
  const BYTE avi[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  EXPECT_EQ(dshow::SniffSubtype(ps2, sizeof ps2), MEDIASUBTYPE_MPEG2_PROGRAM);
  EXPECT_EQ(dshow::SniffSubtype(ps1, sizeof ps1), MEDIASUBTYPE_MPEG1System);
  EXPECT_EQ(dshow::SniffSubtype(avi, sizeof avi), MEDIASUBTYPE_Avi);
  EXPECT_EQ(dshow::SniffSubtype(avi, 3), GUID_NULL);
  EXPECT_EQ(dshow::SniffSubtype(nullptr, 0), GUID_NULL);
}

TEST(Names, Utf16RoundTripAndCutAtCharacterBoundary) {
  std::string s = "Caf\xC3\xA9 \xF0\x9F\x93\xBA";
  // Five single units and one surrogate pair make seven units, one more than the seven-element
  // buffer below can hold beside its terminator.
  std::u16string w = dshow::ToUtf16(s);
  EXPECT_EQ(dshow::ToUtf8(w), s);
  WCHAR buf[7];
  dshow::CopyName(buf, 7, w);  // 6 units fit; the surrogate pair must not be split
  EXPECT_EQ(std::u16string(buf), w.substr(0, 5));
  EXPECT_EQ(dshow::ToUtf16("\xFF"), u"\uFFFD");
}

}  // namespace
