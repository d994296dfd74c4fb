// IMediaPosition over IMediaSeeking: seconds against 100-ns units both ways, stop times,
// rates, seek capabilities, other time formats, and targets that speak only IMediaPosition.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "dshow/filter.h"

namespace {

// Drives a position object against a fake seeking interface and checks what arrives there. A call
// on IMediaPosition asks PositionTarget for its target, converts seconds to or from the target's
// time format, and ends in the fake's fields, which the tests set or read directly. Fakes live on
// the stack and ignore reference counts, so each is declared before the position objects that
// point to it and outlives them.
constexpr LONGLONG kUnitsPerFrame = 400'000;  // 25 frames a second

// Upstream seeking that records what it is told; media time, or frames when `frames` is set.
struct FakeSeeking final : IMediaSeeking {
  DWORD caps = 0;
  bool frames = false;
  LONGLONG duration = 0, current = 0, stop = 0, preroll = 0;
  double rate = 1.0;
  int setCalls = 0;
  // Empty means that the last SetPositions call passed a null pointer, which a plain zero could
  // not be told from.
  std::optional<LONGLONG> setCurrent, setStop;
  DWORD currentFlags = 0, stopFlags = 0;

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }  // lives on the test's stack
  ULONG Release() override { return 1; }

  HRESULT GetCapabilities(DWORD* p) override { return *p = caps, S_OK; }
  HRESULT CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
  HRESULT IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
  HRESULT QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
  HRESULT GetTimeFormat(GUID* f) override { return *f = frames ? TIME_FORMAT_FRAME : TIME_FORMAT_MEDIA_TIME, S_OK; }
  HRESULT IsUsingTimeFormat(const GUID* f) override {
    return *f == (frames ? TIME_FORMAT_FRAME : TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
  }
  HRESULT SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
  HRESULT GetDuration(LONGLONG* p) override { return *p = duration, S_OK; }
  HRESULT GetStopPosition(LONGLONG* p) override { return *p = stop, S_OK; }
  HRESULT GetCurrentPosition(LONGLONG* p) override { return *p = current, S_OK; }
  // Supports only the two directions between frames and media time. 250 frames become 100,000,000
  // units, and 20,000,000 units become 50 frames; the division drops any part of a frame. Other
  // pairs, equal formats included, get E_INVALIDARG.
  HRESULT ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) override {
    if (*tf == TIME_FORMAT_MEDIA_TIME && *sf == TIME_FORMAT_FRAME) return *t = s * kUnitsPerFrame, S_OK;
    if (*tf == TIME_FORMAT_FRAME && *sf == TIME_FORMAT_MEDIA_TIME) return *t = s / kUnitsPerFrame, S_OK;
    return E_INVALIDARG;
  }
  // Overwrites both recorded positions and both flags on each call, so the fields describe the
  // latest call alone. The inputs are not checked, nor are current and stop changed.
  HRESULT SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) override {
    ++setCalls;
    setCurrent = c ? std::optional(*c) : std::nullopt;
    setStop = s ? std::optional(*s) : std::nullopt;
    currentFlags = cf, stopFlags = sf;
    return S_OK;
  }
  HRESULT GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  // A zero rate is refused before the assignment, so the earlier rate stays in place.
  HRESULT SetRate(double r) override { return r == 0 ? E_INVALIDARG : (rate = r, S_OK); }
  HRESULT GetRate(double* r) override { return *r = rate, S_OK; }
  HRESULT GetPreroll(LONGLONG* p) override { return *p = preroll, S_OK; }
};

// A position object whose target is fixed: a seeking interface or, without one, another
// position interface.
class Position final : public CUnknown, public CMediaPosition {
 public:
  // The object keeps bare pointers, so the caller must keep the target alive for as long as the
  // position object is used.
  static ComPtr<IMediaPosition> Over(IMediaSeeking* ms, IMediaPosition* mp = nullptr) {
    return ComPtr<IMediaPosition>(static_cast<IMediaPosition*>(new Position(ms, mp)));
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

 protected:
  // Seeking wins when both targets were given, so at most one pointer comes back non-null. That
  // one carries an added reference for the caller to release. With neither, the result is
  // VFW_E_NOT_CONNECTED, which the position methods pass on.
  HRESULT PositionTarget(IMediaSeeking** ms, IMediaPosition** mp) override {
    *ms = ms_;
    *mp = ms_ ? nullptr : mp_;
    if (*ms) (*ms)->AddRef();
    if (*mp) (*mp)->AddRef();
    return *ms || *mp ? S_OK : VFW_E_NOT_CONNECTED;
  }

 private:
  Position(IMediaSeeking* ms, IMediaPosition* mp) : CUnknown("Test position"), ms_(ms), mp_(mp) {}
  IMediaSeeking* ms_;
  IMediaPosition* mp_;
};

// One second is 10,000,000 units, so 12,345,678 units read as 1.2345678 seconds. The other values
// cover a negative time, one far beyond 32 bits and the smallest step, a single unit.
TEST(MediaPosition, ReadsUpstreamTimesAsSeconds) {
  FakeSeeking s;
  s.duration = 12'345'678;
  s.current = -5'000'000;
  s.stop = 36'000'000'000'000;  // 1,000 hours
  s.preroll = 1;
  auto pos = Position::Over(&s);
  REFTIME t = 0;
  ASSERT_EQ(pos->get_Duration(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 1.2345678);
  ASSERT_EQ(pos->get_CurrentPosition(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, -0.5);
  ASSERT_EQ(pos->get_StopTime(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 3'600'000.0);
  ASSERT_EQ(pos->get_PrerollTime(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 1e-7);
  EXPECT_EQ(pos->get_Duration(nullptr), E_POINTER);
}

// Scaling a decimal fraction such as 2.9999999 may land just below the whole number of units,
// where truncation would lose one. One third of a second gives 3,333,333.33 units and rounds to
// 3,333,333.
TEST(MediaPosition, SetsPositionsInUnitsRoundedToTheNearest) {
  struct Case {
    REFTIME seconds;
    LONGLONG units;
  };
  for (auto c : {Case{2.5, 25'000'000}, Case{2.9999999, 29'999'999}, Case{1.0 / 3, 3'333'333}, Case{-1.0, -10'000'000},
                 Case{0.0, 0}, Case{100'000.0, 1'000'000'000'000}}) {
    SCOPED_TRACE(c.seconds);
    // A new fake for each case keeps recorded values from an earlier case from satisfying the
    // checks.
    FakeSeeking s;
    auto pos = Position::Over(&s);
    ASSERT_EQ(pos->put_CurrentPosition(c.seconds), S_OK);
    EXPECT_EQ(s.setCurrent, c.units);
    EXPECT_EQ(s.currentFlags, AM_SEEKING_AbsolutePositioning);
    EXPECT_EQ(s.setStop, std::nullopt);  // the stop is left alone
    EXPECT_EQ(s.stopFlags, AM_SEEKING_NoPositioning);

    ASSERT_EQ(pos->put_StopTime(c.seconds), S_OK);
    EXPECT_EQ(s.setStop, c.units);
    EXPECT_EQ(s.stopFlags, AM_SEEKING_AbsolutePositioning);
    EXPECT_EQ(s.setCurrent, std::nullopt);  // and here the current position
    EXPECT_EQ(s.currentFlags, AM_SEEKING_NoPositioning);
  }
}

TEST(MediaPosition, RefusesTimesThatAreNoNumberOrDoNotFit) {
  FakeSeeking s;
  auto pos = Position::Over(&s);
  // 1e12 seconds would be 1e19 units, above the 64-bit limit of about 9.22e18. NaN compares false
  // with everything, so a range check has to be written in such a way that NaN fails it.
  for (REFTIME bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e12, 1e12}) {
    EXPECT_EQ(pos->put_CurrentPosition(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(pos->put_StopTime(bad), E_INVALIDARG) << bad;
  }
  // The refusal must happen before the upstream call, or a bad time could still move the position.
  EXPECT_EQ(s.setCalls, 0);
}

TEST(MediaPosition, RatesAndSeekCapabilities) {
  FakeSeeking s;
  auto pos = Position::Over(&s);
  ASSERT_EQ(pos->put_Rate(-2.0), S_OK);
  double rate = 0;
  ASSERT_EQ(pos->get_Rate(&rate), S_OK);
  EXPECT_EQ(rate, -2.0);
  EXPECT_EQ(pos->put_Rate(0), E_INVALIDARG);  // the upstream answer comes back
  EXPECT_EQ(pos->put_PrerollTime(1.0), E_NOTIMPL);

  struct Case {
    DWORD caps;
    LONG forward, backward;
  };
  for (auto c : {Case{0, OAFALSE, OAFALSE}, Case{AM_SEEKING_CanSeekForwards, OATRUE, OAFALSE},
                 Case{AM_SEEKING_CanSeekBackwards, OAFALSE, OATRUE},
                 Case{AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute, OATRUE,
                      OATRUE}}) {
    s.caps = c.caps;
    // Seven is neither OATRUE (-1) nor OAFALSE (0), so an output that was never written fails the
    // checks.
    LONG forward = 7, backward = 7;
    ASSERT_EQ(pos->CanSeekForward(&forward), S_OK);
    ASSERT_EQ(pos->CanSeekBackward(&backward), S_OK);
    EXPECT_EQ(forward, c.forward) << c.caps;
    EXPECT_EQ(backward, c.backward) << c.caps;
  }
}

// With frames upstream there are two steps each way. 250 frames become 100,000,000 units and then
// 10 seconds; 2 seconds become 20,000,000 units and then frame 50.
TEST(MediaPosition, ConvertsThroughTheUpstreamTimeFormat) {
  FakeSeeking s;
  s.frames = true;
  s.duration = 250;
  auto pos = Position::Over(&s);
  REFTIME t = 0;
  ASSERT_EQ(pos->get_Duration(&t), S_OK);
  EXPECT_DOUBLE_EQ(t, 10.0);
  ASSERT_EQ(pos->put_CurrentPosition(2.0), S_OK);
  EXPECT_EQ(s.setCurrent, 50);
}

// The outer object has no seeking interface and hands seconds on as they are; the inner one
// converts them. A conversion in both would scale twice, and 2.5 seconds would not arrive as
// 25,000,000 units.
TEST(MediaPosition, TargetWithOnlyPositionGetsTheCallsUnchanged) {
  FakeSeeking s;
  s.caps = AM_SEEKING_CanSeekForwards;
  s.duration = 7 * UNITS;
  auto inner = Position::Over(&s);
  // The outer object takes no lasting reference to inner, which must therefore be destroyed after
  // it, as the order of declaration ensures.
  auto pos = Position::Over(nullptr, inner.get());
  ASSERT_EQ(pos->put_CurrentPosition(2.5), S_OK);
  EXPECT_EQ(s.setCurrent, 25'000'000);
  ASSERT_EQ(pos->put_StopTime(3.0), S_OK);
  EXPECT_EQ(s.setStop, 30'000'000);
  REFTIME t = 0;
  ASSERT_EQ(pos->get_Duration(&t), S_OK);
  EXPECT_EQ(t, 7.0);
  ASSERT_EQ(pos->put_Rate(0.5), S_OK);
  EXPECT_EQ(s.rate, 0.5);
  LONG can = 0;
  ASSERT_EQ(pos->CanSeekForward(&can), S_OK);
  EXPECT_EQ(can, OATRUE);

  // With no target at all, setters and getters alike report the missing connection.
  auto none = Position::Over(nullptr);
  EXPECT_EQ(none->put_CurrentPosition(1.0), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(none->get_Rate(&t), VFW_E_NOT_CONNECTED);
}

TEST(MediaPosition, DispatchHasNoTypeInformation) {
  FakeSeeking s;
  auto pos = Position::Over(&s);
  UINT count = 9;
  ASSERT_EQ(pos->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // Any non-null address will do here: it is never dereferenced and only shows that GetTypeInfo
  // clears the output even though it fails.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&s);
  EXPECT_EQ(pos->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  DISPID id = 0;
  EXPECT_EQ(pos->GetIDsOfNames(IID_IMediaPosition, nullptr, 0, 0, &id), E_NOTIMPL);
  EXPECT_EQ(pos->Invoke(1, IID_IMediaPosition, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
}

}  // namespace
