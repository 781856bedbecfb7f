/*
 * Gives each stream error its message when it is constructed, along with a type name for all but
 * BlockException. EndOfStream and FrameException take their text from the thrower; the others have
 * a fixed one.
 */
#include "base/rdr/Exceptions.h"

namespace rdr {

EndOfStream::EndOfStream(const char* text) {
  appendMessage(text);
  setType("EndOfStream");
}

EndOfMsg::EndOfMsg() {
  appendMessage("End of message");
  setType("EndOfMsg");
}

BlockException::BlockException() {
  appendMessage("Reading from InStream would block");
}

FrameException::FrameException(const char* text) {
  appendMessage(text);
  setType("FrameException");
}

OutStreamFull::OutStreamFull() {
  appendMessage("OutStream full");
  setType("OutStreamFull");
}

StringTooLongException::StringTooLongException() {
  appendMessage("String exceeds maximum length");
  setType("StringTooLongException");
}

} // namespace rdr
