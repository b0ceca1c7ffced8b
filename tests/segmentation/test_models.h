// The test networks that stand in for the built-in models (test_models.cpp).
#pragma once

#include <cmath>
#include <cstdint>

// The person probability the test portrait network gives a pixel.
float TestPortraitProbability(uint8_t blue, uint8_t red);
