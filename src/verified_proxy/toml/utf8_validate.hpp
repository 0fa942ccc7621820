/*
 * Checks UTF-8 one byte at a time in constant space, so a scanner can validate text while passing
 * it on. push() moves a small state machine, valid() is true only between complete characters, and
 * clear() makes it ready for new text. A rejected state stays until clear().
 */
#pragma once
// An incremental check that bytes are well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstdint>

namespace verified_proxy {

class Utf8Validator {
 public:
  void push(uint8_t b) {
    switch (state_) {
      case accept:
        if (b < 0x80) return;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
        if (b >= 0xC2 && b <= 0xDF) state_ = need1;
        else if (b == 0xE0) state_ = e0;
        else if (b == 0xED) state_ = ed;
        else if (b >= 0xE1 && b <= 0xEF) state_ = need2;
        else if (b == 0xF0) state_ = f0;
        else if (b >= 0xF1 && b <= 0xF3) state_ = need3;
        else if (b == 0xF4) state_ = f4;
        else state_ = reject;
        return;
      case reject: return;
      case need1: state_ = cont(b) ? accept : reject; return;
      case need2: state_ = cont(b) ? need1 : reject; return;
      case need3: state_ = cont(b) ? need2 : reject; return;
      // The narrower second-byte ranges shut out overlong forms (e0, f0), surrogates (ed) and
      // values above U+10FFFF (f4).
      case e0: state_ = (b >= 0xA0 && b <= 0xBF) ? need1 : reject; return;
      case ed: state_ = (b >= 0x80 && b <= 0x9F) ? need1 : reject; return;
      case f0: state_ = (b >= 0x90 && b <= 0xBF) ? need2 : reject; return;
      case f4: state_ = (b >= 0x80 && b <= 0x8F) ? need2 : reject; return;
    }
  }
  bool valid() const { return state_ == accept; }
  void clear() { state_ = accept; }

 private:
  static bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }
  enum State : uint8_t { accept, reject, need1, need2, need3, e0, ed, f0, f4 };
  State state_ = accept;
};

}  // namespace verified_proxy
