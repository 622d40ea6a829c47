#!/usr/bin/env python3
"""Fits the hit classes of the precise transcription (dsp/transcriber/HitClasses.cpp).

Input: the output of `precise_families --features` (the tuning set's drum families A, B
and C, seeds 1001-1003; the program refuses the held-out set). One line per performed hit
the transcriber found: family, condition, seed, take, true class (1 kick, 2 snare,
3 hi-hat) and HitClassifier's features.

Model: a multinomial logistic regression on the features standardised by their mean and
standard deviation and held within LIMIT of 0 (a value far outside the material, a share
that one family's recipes never reach, weighs no more than one at its edge), with an L2
penalty on the weights (not the biases). Every family and
class weighs the same in the loss, whatever its count, so that no family's recipes (and no
class) dominate the fit. The penalty is chosen by leaving one family out at a time: fitted
on two families, scored on the third by its worst class's accuracy; the penalty with the
best mean of those wins (a new family is what it must classify), then the model is fitted
on all three families with it.

Prints the leave-one-family-out table, the accuracies of the final fit on its own material
and the C++ constants to paste into HitClasses.cpp.

Usage: precise_families --features > features.txt
       python3 tools/fit_hit_classes.py features.txt
"""
import sys

import numpy as np

CLASSES = 3
LIMIT = 2.0  # kFeatureLimit in HitClasses.cpp
PENALTIES = [0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0]
NAMES = ["kick", "snare", "hat"]


def load(path):
    data = np.loadtxt(path, comments="#")
    return data[:, 0].astype(int), data[:, 4].astype(int) - 1, data[:, 5:]


def sample_weights(family, y):
    """Each family-and-class cell weighs the same in all; the weights average to 1."""
    w = np.zeros(len(y))
    cells = [(f, c) for f in np.unique(family) for c in range(CLASSES)]
    for f, c in cells:
        mask = (family == f) & (y == c)
        if mask.any():
            w[mask] = 1.0 / mask.sum()
    return w * len(y) / w.sum()


def fit(z, y, w, penalty, iterations=3000):
    """Weights (classes x features) and biases by Newton's method on the penalised,
    weighted cross-entropy (convex: it converges from zero)."""
    n, d = z.shape
    a = np.hstack([z, np.ones((n, 1))])  # the last column: the bias
    theta = np.zeros((CLASSES, d + 1))
    target = np.eye(CLASSES)[y]
    reg = np.full(d + 1, penalty)
    reg[-1] = 1e-8
    for _ in range(iterations):
        s = a @ theta.T
        s -= s.max(axis=1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=1, keepdims=True)
        grad = ((p - target) * w[:, None]).T @ a / n + theta * reg
        # Block Hessian over (class, feature) pairs.
        size = CLASSES * (d + 1)
        hess = np.zeros((size, size))
        for i in range(CLASSES):
            for j in range(CLASSES):
                coeff = w * p[:, i] * ((1.0 if i == j else 0.0) - p[:, j])
                block = (a * coeff[:, None]).T @ a / n
                if i == j:
                    block += np.diag(reg)
                hess[i * (d + 1):(i + 1) * (d + 1), j * (d + 1):(j + 1) * (d + 1)] = block
        step = np.linalg.lstsq(hess, grad.reshape(-1), rcond=None)[0].reshape(CLASSES, d + 1)
        theta -= step
        if np.abs(step).max() < 1e-9:
            break
    return theta[:, :-1], theta[:, -1]


def predict(z, weights, bias):
    return np.argmax(z @ weights.T + bias, axis=1)


def class_accuracies(pred, y):
    return [100.0 * np.mean(pred[y == c] == c) if (y == c).any() else float("nan") for c in range(CLASSES)]


def standardise(x):
    mean = x.mean(axis=0)
    scale = x.std(axis=0)
    scale[scale < 1e-6] = 1.0
    return mean, scale


def held(x, mean, scale):
    return np.clip((x - mean) / scale, -LIMIT, LIMIT)


def main():
    family, y, x = load(sys.argv[1])
    families = np.unique(family)
    print("hits: %d (%s)" % (len(y), ", ".join("family %d: %d" % (f, (family == f).sum()) for f in families)))

    print("\nleave one family out: worst class accuracy on the family left out")
    best_penalty, best_score = None, -1.0
    for penalty in PENALTIES:
        worst = []
        for out in families:
            train = family != out
            mean, scale = standardise(x[train])
            weights, bias = fit(held(x[train], mean, scale), y[train], sample_weights(family[train], y[train]), penalty)
            pred = predict(held(x[~train], mean, scale), weights, bias)
            worst.append(min(class_accuracies(pred, y[~train])))
        score = float(np.mean(worst))
        print("  penalty %-6g %s  mean %.1f" % (penalty, "  ".join("%d: %5.1f" % (f, v) for f, v in zip(families, worst)), score))
        if score > best_score:
            best_penalty, best_score = penalty, score

    mean, scale = standardise(x)
    z = held(x, mean, scale)
    weights, bias = fit(z, y, sample_weights(family, y), best_penalty)
    pred = predict(z, weights, bias)
    print("\nfinal fit, penalty %g, on its own material:" % best_penalty)
    for f in families:
        acc = class_accuracies(pred[family == f], y[family == f])
        print("  family %d: %s" % (f, "  ".join("%s %.1f" % (NAMES[c], acc[c]) for c in range(CLASSES))))

    def row(values):
        return "{" + ", ".join("%.5gf" % v for v in values) + "}"

    print("\nconstexpr float kFeatureMean[kHitFeatureCount] = %s;" % row(mean))
    print("constexpr float kFeatureScale[kHitFeatureCount] = %s;" % row(scale))
    print("constexpr float kClassBias[3] = %s;" % row(bias))
    print("constexpr float kClassWeights[3][kHitFeatureCount] = {")
    for c in range(CLASSES):
        print("    %s, // %s" % (row(weights[c]), NAMES[c]))
    print("};")


if __name__ == "__main__":
    main()
