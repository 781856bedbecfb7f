/*
 * Hands out a text in the form first asked for, converting it in place on that request if needed,
 * and frees only texts it owns.
 */
#include "base/loc/Translation.h"

#include "base/loc/formatString.h"
#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"

namespace loc {

Translation::~Translation() {
  if (owned)
    delete[] text;
}

// Takes over ownedText, which must come from new[] because it is released with delete[].
void Translation::replace(char* ownedText) {
  if (owned)
    delete[] text;
  text = ownedText;
  owned = true;
}

void Translation::setCopy(const char* newText) {
  replace(plat::strDup(newText));
  state = TR_NONE;
}

const char* Translation::get(bool raw, const char* key) {
  if (state == TR_NONE) {
    state = raw ? TR_RAW : TR_FORMATTED;
    // Without a % the conversion would change nothing, so the borrowed text is kept.
    if (!raw && plat::strContainsChar(text, nullptr, '%')) {
      plat::DString converted;
      formatString(converted, text, nullptr);
      replace(converted.release());
    }
    return text;
  }
  PLAT_ASSERT_MSG((raw == (state == TR_RAW)), "Can't use same string as both raw and formatted - %s",
                  key);
  return text;
}

} // namespace loc
