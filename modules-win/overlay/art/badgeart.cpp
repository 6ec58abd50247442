// badgeart: draws the two overlay badges and writes them as icon files, one
// image per size and colour depth. Each image is transparent except for the
// round badge in its lower left quarter:
//   uncheck - a blue badge with two white arrows circling each other
//   check   - a green badge with a white tick
//
//   badgeart uncheck|check <out.ico>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgba {
    double r, g, b, a;
};

struct Point {
    double x, y;
};

constexpr double kPi = 3.14159265358979323846;

// Shapes in badge units: the badge's box is [0,1] x [0,1], y downwards.
double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool inSegment(Point p, Point a, Point b, double halfWidth)
{
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return dist(p, {a.x + t * dx, a.y + t * dy}) <= halfWidth;
}

bool inTriangle(Point p, Point a, Point b, Point c)
{
    auto side = [](Point p, Point a, Point b) { return (p.x - b.x) * (a.y - b.y) - (a.x - b.x) * (p.y - b.y); };
    double d1 = side(p, a, b), d2 = side(p, b, c), d3 = side(p, c, a);
    bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    return !(neg && pos);
}

// Angle of p around the centre, in [0, 2pi), counter-clockwise on screen.
double angleOf(Point p)
{
    double a = std::atan2(-(p.y - 0.5), p.x - 0.5);
    return a < 0 ? a + 2 * kPi : a;
}

bool inArrows(Point p)
{
    const double ring = 0.25, half = 0.065;
    double d = dist(p, {0.5, 0.5});
    double a = angleOf(p);
    // Two arcs, each ending in a head that points on around the circle.
    for (double start : {0.35, 0.35 + kPi}) {
        double end = start + 2.2;
        double rel = std::fmod(a - start + 4 * kPi, 2 * kPi);
        if (std::fabs(d - ring) <= half && rel <= end - start) return true;
        Point tip{0.5 + ring * std::cos(end + 0.45), 0.5 - ring * std::sin(end + 0.45)};
        Point outer{0.5 + (ring + 0.15) * std::cos(end), 0.5 - (ring + 0.15) * std::sin(end)};
        Point inner{0.5 + (ring - 0.15) * std::cos(end), 0.5 - (ring - 0.15) * std::sin(end)};
        if (inTriangle(p, tip, outer, inner)) return true;
    }
    return false;
}

bool inTick(Point p)
{
    const double half = 0.075;
    return inSegment(p, {0.27, 0.52}, {0.44, 0.69}, half) || inSegment(p, {0.44, 0.69}, {0.75, 0.33}, half);
}

// The badge's colour at p (badge units), or transparent.
Rgba badgeAt(Point p, bool check)
{
    double d = dist(p, {0.5, 0.5});
    if (d > 0.5) return {0, 0, 0, 0};
    if (d > 0.44) return {1, 1, 1, 1};  // a white rim keeps the badge apart from any icon under it
    if (check ? inTick(p) : inArrows(p)) return {1, 1, 1, 1};
    // Lighter at the top, as light falls on a button.
    double shade = 1.15 - 0.35 * p.y;
    Rgba base = check ? Rgba{0.13, 0.60, 0.22, 1} : Rgba{0.10, 0.42, 0.85, 1};
    return {std::min(1.0, base.r * shade), std::min(1.0, base.g * shade), std::min(1.0, base.b * shade), 1};
}

// One square image of `size` pixels, 4x4 samples per pixel, straight alpha.
std::vector<Rgba> render(int size, bool check)
{
    std::vector<Rgba> px(size_t(size) * size, {0, 0, 0, 0});
    // The badge fills the lower left quarter, one pixel in from its edges.
    const double box = size / 2.0 - (size >= 32 ? 1.0 : 0.0);
    const double left = size >= 32 ? 0.5 : 0.0, top = size / 2.0 + (size >= 32 ? 0.5 : 0.0);
    const int n = 4;
    for (int y = size / 2; y < size; ++y)
        for (int x = 0; x < size / 2; ++x) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx) {
                    Point p{(x + (sx + 0.5) / n - left) / box, (y + (sy + 0.5) / n - top) / box};
                    Rgba c = badgeAt(p, check);
                    sum.r += c.r * c.a;
                    sum.g += c.g * c.a;
                    sum.b += c.b * c.a;
                    sum.a += c.a;
                }
            Rgba& out = px[size_t(y) * size + x];
            if (sum.a > 0) out = {sum.r / sum.a, sum.g / sum.a, sum.b / sum.a, sum.a / (n * n)};
        }
    return px;
}

void put16(std::vector<uint8_t>& d, uint32_t v)
{
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& d, uint32_t v)
{
    put16(d, v & 0xFFFF);
    put16(d, v >> 16);
}
uint8_t byte(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// The AND mask: 1 where the image is transparent, rows bottom-up, 32-bit padded.
void appendMask(std::vector<uint8_t>& d, const std::vector<Rgba>& px, int size)
{
    int stride = ((size + 31) / 32) * 4;
    for (int y = size - 1; y >= 0; --y) {
        std::vector<uint8_t> row(size_t(stride), 0);
        for (int x = 0; x < size; ++x)
            if (px[size_t(y) * size + x].a < 0.5) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        d.insert(d.end(), row.begin(), row.end());
    }
}

void appendHeader(std::vector<uint8_t>& d, int size, int bits)
{
    put32(d, 40);
    put32(d, uint32_t(size));
    put32(d, uint32_t(size * 2));  // the colour image and the mask
    put16(d, 1);
    put16(d, uint32_t(bits));
    put32(d, 0);
    put32(d, 0);
    put32(d, 0);
    put32(d, 0);
    put32(d, bits == 8 ? 256 : 0);
    put32(d, 0);
}

std::vector<uint8_t> image32(int size, bool check)
{
    std::vector<Rgba> px = render(size, check);
    std::vector<uint8_t> d;
    appendHeader(d, size, 32);
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x) {
            const Rgba& c = px[size_t(y) * size + x];
            d.push_back(byte(c.b));
            d.push_back(byte(c.g));
            d.push_back(byte(c.r));
            d.push_back(byte(c.a));
        }
    appendMask(d, px, size);
    return d;
}

// 256 colours: a 6x6x6 cube and a grey ramp; transparency from the mask.
std::vector<uint8_t> image8(int size, bool check)
{
    std::vector<Rgba> px = render(size, check);
    std::vector<uint8_t> d;
    appendHeader(d, size, 8);
    for (int i = 0; i < 256; ++i) {
        uint8_t r, g, b;
        if (i < 216) {
            r = uint8_t(i / 36 * 51);
            g = uint8_t(i / 6 % 6 * 51);
            b = uint8_t(i % 6 * 51);
        } else {
            r = g = b = uint8_t((i - 216) * 255 / 39);
        }
        d.push_back(b);
        d.push_back(g);
        d.push_back(r);
        d.push_back(0);
    }
    int stride = (size + 3) / 4 * 4;
    for (int y = size - 1; y >= 0; --y) {
        std::vector<uint8_t> row(size_t(stride), 0);
        for (int x = 0; x < size; ++x) {
            const Rgba& c = px[size_t(y) * size + x];
            if (c.a < 0.5) continue;  // index 0 under a set mask bit
            auto level = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 5)); };
            row[size_t(x)] = uint8_t(level(c.r) * 36 + level(c.g) * 6 + level(c.b));
        }
        d.insert(d.end(), row.begin(), row.end());
    }
    appendMask(d, px, size);
    return d;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::string(argv[1]) != "check" && std::string(argv[1]) != "uncheck")) {
        std::fprintf(stderr, "usage: badgeart uncheck|check <out.ico>\n");
        return 2;
    }
    const bool check = std::string(argv[1]) == "check";
    struct Spec {
        int size, bits;
    };
    std::vector<Spec> specs = {{48, 8}, {32, 8}, {16, 8}, {256, 32}, {128, 32}};
    if (check) specs.push_back({64, 32});
    for (int s : {48, 32, 16}) specs.push_back({s, 32});

    std::vector<std::vector<uint8_t>> images;
    for (const Spec& s : specs) images.push_back(s.bits == 8 ? image8(s.size, check) : image32(s.size, check));
    std::vector<uint8_t> ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, uint32_t(specs.size()));
    uint32_t offset = uint32_t(6 + 16 * specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        ico.push_back(uint8_t(specs[i].size == 256 ? 0 : specs[i].size));
        ico.push_back(uint8_t(specs[i].size == 256 ? 0 : specs[i].size));
        ico.push_back(0);  // colour count: 0 for 256 colours and more
        ico.push_back(0);
        put16(ico, 1);
        put16(ico, uint32_t(specs[i].bits));
        put32(ico, uint32_t(images[i].size()));
        put32(ico, offset);
        offset += uint32_t(images[i].size());
    }
    for (const auto& img : images) ico.insert(ico.end(), img.begin(), img.end());
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(ico.data()), long(ico.size()));
    return out ? 0 : 1;
}
