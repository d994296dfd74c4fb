/*
 * Exercises BSTRs, GUID text, variants, memory streams and property bags through their public
 * calls. Each test makes its own objects, but its later steps rely on the state earlier ones left,
 * such as a stream's position or a bag's entries. String lengths count UTF-16 units, while stream
 * sizes and positions count bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/persist.h"

TEST(Bstr, KeepsLengthAndEmbeddedNuls) {
  BSTR s = SysAllocString(u"Velmo");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 10u);
  EXPECT_EQ(s[5], u'\0');
  // The call takes the address of s because the text may move to a new block; a pointer kept from
  // before must not be used afterwards.
  ASSERT_TRUE(SysReAllocString(&s, u"Oska HDTV"));
  EXPECT_EQ(std::u16string(s), u"Oska HDTV");
  SysFreeString(s);

  const char16_t with_nul[] = {u'a', 0, u'b'};
  // The explicit length carries the zero in the middle; a call that looks for the terminator would
  // stop after one unit.
  BSTR n = SysAllocStringLen(with_nul, 3);
  EXPECT_EQ(SysStringLen(n), 3u);
  EXPECT_EQ(n[2], u'b');
  SysFreeString(n);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  // "Kanal " gives 6 units, the Hangul syllable 1, the blank 1 and the emoji 2, together 10.
  BSTR u = com::bstr_from_utf8("Kanal \xED\x95\x9C \xF0\x9F\x93\xBA");  // Hangul and an emoji
  EXPECT_EQ(SysStringLen(u), 10u);                                       // the emoji takes two units
  EXPECT_EQ(com::bstr_to_utf8(u), "Kanal \xED\x95\x9C \xF0\x9F\x93\xBA");
  SysFreeString(u);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // The count of replacement characters matters too: the encoded surrogate gives one for its three
  // bytes, while the cut-short E2 82 gives one for each byte.
  const std::vector<Case> cases = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xC3", u"\uFFFD"},              // cut short
      {"\xC0\xAF", u"\uFFFD\uFFFD"},    // overlong
      {"\xED\xA0\x80", u"\uFFFD"},  // an encoded surrogate
      {"\xF5\x80", u"\uFFFD\uFFFD"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(com::to_utf16(c.in), c.out) << c.in;
  // The high surrogate has no partner, so it alone is replaced (EF BF BD in UTF-8) and the x after
  // it must survive.
  const char16_t lone[] = {0xD800, u'x', 0};
  EXPECT_EQ(com::to_utf8(lone), "\xEF\xBF\xBDx");
}

TEST(Guids, TextRoundTrip) {
  const CLSID g = guid("F47F25A5-0065-438E-B0E1-F3C4AEA8BF65");
  // 36 characters of GUID, two braces and the terminator make 39, and the returned count includes
  // the terminator. With room for 38 the call returns 0.
  WCHAR text[39];
  EXPECT_EQ(StringFromGUID2(g, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{F47F25A5-0065-438E-B0E1-F3C4AEA8BF65}");
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
  CLSID back{};
  EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, g);
  for (const char16_t* bad : {u"F47F25A5-0065-438E-B0E1-F3C4AEA8BF65", u"{F47F25A5-0065-438E-B0E1-F3C4AEA8BF6G}",
                              u"{F47F25A5-0065-438E-B0E1-F3C4AEA8BF65", u""})
    EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
}

TEST(Variants, CopyIsDeepAndClearFrees) {
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"Device");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // Each variant frees its own string, so a shared pointer would be freed twice.
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(std::u16string(b.bstrVal), u"Device");
  VariantClear(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(std::u16string(b.bstrVal), u"Device");
  VARIANT c;
  VariantInit(&c);
  c.vt = VT_I8;
  c.llVal = 1ll << 40;
  ASSERT_EQ(VariantCopy(&b, &c), S_OK);  // the old BSTR of b is freed
  EXPECT_EQ(b.llVal, 1ll << 40);
  c.vt = 0x4000 | VT_I4;  // a by-reference type this layer does not carry
  EXPECT_EQ(VariantCopy(&b, &c), DISP_E_BADVARTYPE);
  VariantClear(&b);
}

TEST(MemoryStream, ReadsWritesSeeksAndClones) {
  ComPtr<IStream> s;
  ASSERT_EQ(com::CreateMemoryStream(s.put(), {1, 2, 3}), S_OK);
  uint8_t buf[8] = {};
  ULONG n = 0;
  EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);  // short read at the end
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buf[2], 3);

  const char16_t text[] = u"00000000042 ";
  // The array holds 13 units, or 26 bytes; leaving out the terminator writes 24 bytes after the 3
  // already read, for a size of 27.
  ASSERT_EQ(s->Write(text, sizeof text - 2, &n), S_OK);
  ULONGLONG pos = 0;
  ASSERT_EQ(s->Seek(-4, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 3u + 24 - 4);
  // Position 23 less 100 lies before the start. Both refused seeks must leave the position at 23,
  // because the clone below starts from there and reads the last four bytes.
  EXPECT_EQ(s->Seek(-100, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(0, 7, &pos), STG_E_INVALIDFUNCTION);

  ComPtr<IStream> clone;
  ASSERT_EQ(s->Clone(clone.put()), S_OK);
  char16_t tail[2] = {};
  ASSERT_EQ(clone->Read(tail, 4, &n), S_OK);
  EXPECT_EQ(tail[0], u'2');
  EXPECT_EQ(tail[1], u' ');

  STATSTG st{};
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize, 27u);
  ASSERT_EQ(s->SetSize(2), S_OK);
  std::vector<uint8_t> data;
  ASSERT_EQ(com::MemoryStreamData(clone.get(), data), S_OK);  // clones share the bytes
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2}));
  // Seeking past the end of the two-byte stream is allowed; the read there then finds nothing.
  EXPECT_EQ(s->Seek(10, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(s->Read(buf, 1, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
}

TEST(PropertyBag, ReadsWhatWasWrittenAndConverts) {
  ComPtr<IPropertyBag> bag;
  ASSERT_EQ(com::CreateMemoryPropertyBag(bag.put()), S_OK);
  com::Variant name("Velmo BDA Tuner");
  com::Variant index(LONG{3});
  ASSERT_EQ(bag->Write(u"FriendlyName", name.get()), S_OK);
  ASSERT_EQ(bag->Write(u"Index", index.get()), S_OK);

  com::Variant out;
  ASSERT_EQ(bag->Read(u"friendlyname", out.get(), nullptr), S_OK);
  EXPECT_EQ(out->vt, VT_BSTR);
  EXPECT_EQ(com::bstr_to_utf8(out->bstrVal), "Velmo BDA Tuner");

  VARIANT as_unsigned;
  VariantInit(&as_unsigned);
  // The type set before the call is the type asked for, so the stored LONG 3 comes back as an
  // unsigned 3. Text that is no number cannot be turned into VT_I4 below.
  as_unsigned.vt = VT_UI4;
  ASSERT_EQ(bag->Read(u"Index", &as_unsigned, nullptr), S_OK);
  EXPECT_EQ(as_unsigned.ulVal, 3u);
  VARIANT wrong;
  VariantInit(&wrong);
  wrong.vt = VT_I4;
  EXPECT_EQ(bag->Read(u"FriendlyName", &wrong, nullptr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(bag->Read(u"Missing", &wrong, nullptr), E_FAIL);

  com::Variant renamed("Other");
  ASSERT_EQ(bag->Write(u"FRIENDLYNAME", renamed.get()), S_OK);  // replaces, frees the old text
  com::Variant again;
  // Reading under the first spelling shows that the write replaced the entry and did not add a
  // second one.
  ASSERT_EQ(bag->Read(u"FriendlyName", again.get(), nullptr), S_OK);
  EXPECT_EQ(com::bstr_to_utf8(again->bstrVal), "Other");
}
