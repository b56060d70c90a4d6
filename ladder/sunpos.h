// Where the sun stands in the sky at an instant and place, for tracking and shading.
#pragma once

#include <cstdint>

// Universal time; no time-zone or daylight-saving conversion is made.
struct SunPosTime {
    int32_t year, month, day, hour, minute, second;
};
static_assert(sizeof(SunPosTime) == 24);

// Degrees, east and north positive.
struct SunPosLocation {
    double longitude, latitude;
};
static_assert(sizeof(SunPosLocation) == 16);

// Degrees; the azimuth lies in 0 .. 360, clockwise from north.
struct SunPosCoordinates {
    double zenith, azimuth;
};
static_assert(sizeof(SunPosCoordinates) == 16);

// Fills result and answers its zenith angle. Stateless; months outside 1-12 are not checked.
double sunpos(const SunPosTime& time, const SunPosLocation& location, SunPosCoordinates& result);
