"""The residual law of the merit, written from its definition for the tests
that rebuild residuals by hand: a deviation g scaled by its tolerance, one-sided
for the "a" (above) and "b" (below) kinds, zero inside a band for "r", and for
"c" linear inside the band and hyperbolic outside it."""

import math


def rho(kind, g, tol, band):
    if kind == "e":
        return g / tol
    if kind == "a":
        return g / tol if g < 0 else 0.0
    if kind == "b":
        return g / tol if g > 0 else 0.0
    if kind == "r":
        w = band if band > 0 else tol
        return 0.0 if abs(g) <= w else (abs(g) - w) / tol
    if kind == "c":
        if band <= 0:
            return g / tol
        if abs(g) <= band:
            return g / band
        return math.sqrt(((abs(g) - band) / tol) ** 2 + 1.0)
    raise AssertionError(kind)
