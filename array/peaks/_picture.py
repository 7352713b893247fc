"""The command's picture: a signal and its peaks as an SVG drawing. Written in what Python 2.7
and 3 both read.
"""
from xml.sax.saxutils import escape


def svg_picture(values, peaks, threshold, title):
    """The signal (a sequence of finite floats) as a polyline over its index, each peak a circle
    on it, the threshold a dashed line when it falls inside the plot, in a frame labelled at its
    corners."""
    width, height, margin, pad = 800, 320, 56, 8
    left, right, top, bottom = margin, width - margin / 2, margin / 2 + 8, height - margin
    low, high = min(values), max(values)
    if low == high:  # a flat signal still needs a vertical scale
        low, high = low - 1, high + 1
    last = max(len(values) - 1, 1)

    def x(i):
        return left + (right - left) * i / float(last)

    def y(v):  # kept off the frame by a few pixels, so that markers at the extremes stay whole
        return bottom - pad - (bottom - top - 2 * pad) * (v - low) / float(high - low)

    points = " ".join("%.2f,%.2f" % (x(i), y(v)) for i, v in enumerate(values))
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="sans-serif" font-size="12">' % (width, height, width, height),
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="%d" y="18" font-size="14">%s</text>' % (left, escape(title)),
        '<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>'
        % (left, top, right - left, bottom - top),
        '<text x="%d" y="%.2f" text-anchor="end">%g</text>' % (left - 6, y(high) + 4, high),
        '<text x="%d" y="%.2f" text-anchor="end">%g</text>' % (left - 6, y(low) + 4, low),
        '<text x="%d" y="%d" text-anchor="middle">0</text>' % (left, bottom + 18),
        '<text x="%d" y="%d" text-anchor="middle">%d</text>' % (right, bottom + 18, len(values) - 1),
        '<text x="%d" y="%d" text-anchor="middle">sample index</text>' % ((left + right) / 2, bottom + 36),
    ]
    if low <= threshold <= high:
        parts += [
            '<line x1="%d" y1="%.2f" x2="%d" y2="%.2f" stroke="#999" stroke-dasharray="4 3"/>'
            % (left, y(threshold), right, y(threshold)),
            '<text x="%d" y="%.2f" text-anchor="end" fill="#777">threshold</text>' % (right - 4, y(threshold) - 4),
        ]
    parts.append('<polyline class="signal" points="%s" fill="none" stroke="#2060c0" stroke-width="1.5"/>' % points)
    for i in peaks:
        parts.append('<circle class="peak" cx="%.2f" cy="%.2f" r="4" fill="none" stroke="#d02020" stroke-width="2"/>'
                     % (x(i), y(values[i])))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
