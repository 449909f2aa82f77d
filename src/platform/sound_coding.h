// The acoustic coding of a provisioning transmission, shared by the encoder (phone side)
// and the decoder (device side). SOUND_CODING.md describes the design.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sound {

// Internal signal rate of the decoder and the nominal rate of the symbol timing.
constexpr double kInternalRate = 16000.0;
constexpr int kSymbolSamples = 160;  // 10 ms at kInternalRate
constexpr double kSymbolSeconds = kSymbolSamples / kInternalRate;
constexpr int kToneCount = 32;  // 5 bits per symbol
constexpr int kBitsPerSymbol = 5;
constexpr double kToneBaseHz = 1600.0;
constexpr double kToneStepHz = 100.0;  // 1 / symbol length: orthogonal tones
constexpr int kSyncSymbols = 8;
constexpr int kHeaderSymbols = 6;
constexpr std::size_t kMaxText = 127;
constexpr std::size_t kCrcBytes = 4;
constexpr int kConvTail = 6;  // constraint length 7

// Tone indices of the start and end markers.
extern const std::uint8_t kStartSync[kSyncSymbols];
extern const std::uint8_t kEndSync[kSyncSymbols];

inline double tone_hz(int tone) { return kToneBaseHz + kToneStepHz * tone; }

// Number of data symbols that carry a text of `length` bytes.
int data_symbols(std::size_t length);
// Symbols of the whole transmission: start marker, header, data, end marker.
int frame_symbols(std::size_t length);

// Header: the text length (1..127) as six 32-ary symbols, a Reed-Solomon (6,2) code over
// GF(32): two lengths agree in at most one symbol.
void header_symbols(std::size_t length, std::uint8_t out[kHeaderSymbols]);

// Rate-1/2, constraint-length-7 convolutional code (generators 171, 133 octal).
std::vector<std::uint8_t> conv_encode(const std::vector<std::uint8_t>& bits);
// Soft-decision Viterbi decoder. llr[i] > 0 favours coded bit 0. The encoder was
// terminated with kConvTail zero bits; returns the information bits without the tail.
std::vector<std::uint8_t> conv_decode(const std::vector<float>& llr);

// Position, within the data symbols, of coded bit i (symbol index * 5 + bit slot).
std::vector<int> interleave_map(int symbol_count);

// Information bits of a text: the bytes of length, text and CRC-32, MSB first, plus tail.
std::vector<std::uint8_t> payload_bits(std::string_view text);
// Checks the decoded bytes (length byte, text, CRC-32); fills text on success.
bool check_payload(const std::vector<std::uint8_t>& bits, std::size_t length, std::string& text);

// Gray mapping of 5-bit values to tones and back.
inline int value_to_tone(int v) { return v ^ (v >> 1); }
int tone_to_value(int tone);

// The whole tone sequence of a transmission (empty when the text is unusable:
// empty, longer than kMaxText, or holding a zero byte).
std::vector<std::uint8_t> frame_tones(std::string_view text);

// Continuous-phase FSK audio of a transmission at `rate` samples per second, 16-bit,
// with `lead_seconds` of silence before and after. Empty when the text is unusable or the
// rate is below 10 kHz (the band reaches 4.7 kHz).
std::vector<std::int16_t> encode_pcm(std::string_view text, double rate,
                                     double lead_seconds = 0.1, double amplitude = 0.7);

}  // namespace sound
