"""Akima and modified Akima (makima) interpolation with extrapolation.

SciPy releases before 1.13 offer neither the ``method="makima"`` variant of
``Akima1DInterpolator`` nor its ``extrapolate`` keyword. The interpolant here computes
the same node slopes as SciPy's later releases and hands them to
``CubicHermiteSpline``, which extrapolates the end polynomials.
"""

import numpy as np
from scipy.interpolate import CubicHermiteSpline

__all__ = ["AkimaInterpolator", "akima_slopes"]


def akima_slopes(x, y, method="akima"):
    """Node slopes of the Akima (``"akima"``) or modified Akima (``"makima"``) spline.

    ``x`` is one-dimensional and strictly increasing, ``y`` has ``len(x)`` rows (further
    axes are independent data columns).
    """
    if method not in ("akima", "makima"):
        raise ValueError(f"`method`={method} is unsupported.")
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    n = x.shape[0]
    if n < 2:
        raise ValueError("at least 2 breakpoints are needed.")
    dx = np.diff(x)
    if np.any(dx <= 0.0):
        raise ValueError("`x` must be strictly increasing.")
    dx = dx.reshape((n - 1,) + (1,) * (y.ndim - 1))

    # Segment slopes, with two extrapolated slopes at each end: m[2:-2] are the real ones.
    m = np.empty((n + 3,) + y.shape[1:])
    m[2:-2] = np.diff(y, axis=0) / dx
    if n == 2:
        # One segment: every extrapolated slope repeats it (the spline is the line).
        m[:2] = m[2]
        m[-2:] = m[2]
    else:
        m[1] = 2.0 * m[2] - m[3]
        m[0] = 2.0 * m[1] - m[2]
        m[-2] = 2.0 * m[-3] - m[-4]
        m[-1] = 2.0 * m[-2] - m[-3]

    # Where both weights vanish the slope is the mean of the neighbouring segment slopes.
    t = 0.5 * (m[3:] + m[:-3])
    dm = np.abs(np.diff(m, axis=0))
    if method == "makima":
        pm = np.abs(m[1:] + m[:-1])
        f1 = dm[2:] + 0.5 * pm[2:]
        f2 = dm[:-2] + 0.5 * pm[:-2]
    else:
        f1 = dm[2:]
        f2 = dm[:-2]
    f12 = f1 + f2
    ind = np.nonzero(f12 > 1e-9 * np.max(f12, initial=-np.inf))
    x_ind, y_ind = ind[0], ind[1:]
    t[ind] = (f1[ind] * m[(x_ind + 1,) + y_ind] + f2[ind] * m[(x_ind + 2,) + y_ind]) / f12[ind]
    return t


class AkimaInterpolator(CubicHermiteSpline):
    """Akima or modified Akima interpolant along axis 0 that extrapolates by default."""

    def __init__(self, x, y, axis=0, method="akima", extrapolate=True):
        if axis != 0:
            y = np.moveaxis(np.asarray(y, dtype=float), axis, 0)
        slopes = akima_slopes(x, y, method)
        super().__init__(x, y, slopes, axis=0, extrapolate=extrapolate)
        if axis != 0:
            self.axis = axis
