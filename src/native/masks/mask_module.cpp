// The coverage-mask module: OpenCV's fillPoly, polylines and line on a CV_8UC1 header over the caller's
// mask. Nothing escapes the C interface: OpenCV's exceptions become -1.
#include "native/masks/mask_module.h"

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" __attribute__((visibility("default"))) int
qm_mask_draw_v1(uint8_t *mask, int width, int height, int bytes_per_row, const qmMaskShape *s) {
    try {
        cv::Mat m(height, width, CV_8UC1, mask, size_t(bytes_per_row));
        const int type = s->antialias ? cv::LINE_AA : cv::LINE_8;
        if (s->line) {
            cv::line(m, cv::Point(s->x1, s->y1), cv::Point(s->x2, s->y2), cv::Scalar(255),
                     std::max(1, s->thickness), type);
            return 0;
        }
        if (s->count <= 0) return 0;
        std::vector<cv::Point> pts(size_t(s->count));
        for (size_t i = 0; i < pts.size(); i++)
            pts[i] = cv::Point(s->xy[2 * i], s->xy[2 * i + 1]);
        const cv::Point *list = pts.data();
        const int n = s->count;
        if (s->fill)
            cv::fillPoly(m, &list, &n, 1, cv::Scalar(255), type, 16);
        else
            cv::polylines(m, &list, &n, 1, true, cv::Scalar(255), s->thickness, type, 16);
        return 0;
    } catch (...) {
        return -1;
    }
}
