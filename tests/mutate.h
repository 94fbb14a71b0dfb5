// Damaged copies of a file for the tests, the same for the same seed on
// every machine.
#pragma once

#include <cstdint>
#include <string>

// `original` damaged in one to three ways chosen by `seed`: bits flipped,
// a range zeroed, a range cut out, a piece of `donor` spliced in, the end
// cut off; `what`, when given, says which. Never returns `original`
// unchanged unless it is empty.
std::string Mutate(const std::string& original, const std::string& donor, uint64_t seed, std::string* what = nullptr);

// `flv` with the extended timestamp byte (bits 24-31 of the time in ms) of
// its `tag`th tag after the header set to `high`; `flv` unchanged when it
// has fewer tags or is not an FLV file.
std::string SetFlvTagTimeHighByte(const std::string& flv, int tag, uint8_t high);
