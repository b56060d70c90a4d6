// The PSA solar-position algorithm (Plataforma Solar de Almeria, 2001): ecliptic coordinates
// from a low-order series in the days since J2000.0, then celestial and local coordinates, with
// the parallax of the observer on the earth's surface. Its coefficients are the published ones.
#include "ladder/sunpos.h"

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2 * PI;
constexpr double RAD = PI / 180;
constexpr double EARTH_MEAN_RADIUS_KM = 6371.01;
constexpr double ASTRONOMICAL_UNIT_KM = 149597890;
constexpr double J2000 = 2451545.0;

}  // namespace

double sunpos(const SunPosTime& t, const SunPosLocation& loc, SunPosCoordinates& result)
{
    // Days since J2000.0, with the integer Julian-day formula (divisions truncate).
    const double hours = t.hour + (t.minute + t.second / 60.0) / 60.0;
    const int64_t a = (int64_t {t.month} - 14) / 12;
    const int64_t jd = (1461 * (int64_t {t.year} + 4800 + a)) / 4 + (367 * (int64_t {t.month} - 2 - 12 * a)) / 12 -
                       (3 * ((int64_t {t.year} + 4900 + a) / 100)) / 4 + t.day - 32075;
    const double n = static_cast<double>(jd) - 0.5 + hours / 24.0 - J2000;

    // Ecliptic coordinates (radians).
    const double omega = 2.1429 - 0.0010394594 * n;
    const double mean_longitude = 4.8950630 + 0.017202791698 * n;
    const double mean_anomaly = 6.2400600 + 0.0172019699 * n;
    const double ecliptic_longitude = mean_longitude + 0.03341607 * std::sin(mean_anomaly) +
                                      0.00034894 * std::sin(2 * mean_anomaly) - 0.0001134 -
                                      0.0000203 * std::sin(omega);
    const double obliquity = 0.4090928 - 6.2140e-9 * n + 0.0000396 * std::cos(omega);

    // Celestial coordinates.
    const double sin_lambda = std::sin(ecliptic_longitude);
    double right_ascension = std::atan2(std::cos(obliquity) * sin_lambda, std::cos(ecliptic_longitude));
    if (right_ascension < 0)
        right_ascension += TWO_PI;
    const double declination = std::asin(std::sin(obliquity) * sin_lambda);

    // Local coordinates.
    const double gmst = 6.6974243242 + 0.0657098283 * n + hours;
    const double lmst = (gmst * 15 + loc.longitude) * RAD;
    const double hour_angle = lmst - right_ascension;
    const double lat = loc.latitude * RAD;
    const double cos_lat = std::cos(lat), sin_lat = std::sin(lat), cos_ha = std::cos(hour_angle);
    double zenith = std::acos(cos_lat * cos_ha * std::cos(declination) + std::sin(declination) * sin_lat);
    double azimuth = std::atan2(-std::sin(hour_angle), std::tan(declination) * cos_lat - sin_lat * cos_ha);
    if (azimuth < 0)
        azimuth += TWO_PI;

    zenith += EARTH_MEAN_RADIUS_KM / ASTRONOMICAL_UNIT_KM * std::sin(zenith);
    result.zenith = zenith / RAD;
    result.azimuth = azimuth / RAD;
    return result.zenith;
}
