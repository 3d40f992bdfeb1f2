function p = phantom3d(n)
  % PHANTOM3D  The demo's n x n x n phantom in mm^-1, indexed (x, y, z): ellipsoids
  % (centre, semi-axes, value added) in the unit cube [-1, 1]^3, a water-like body, a
  % denser shell and a few low-contrast inserts.
  shapes = [
    0     0     0     0.90  0.80  0.85   0.020
    0     0     0     0.84  0.74  0.79  -0.004
    -0.30 0.10  0     0.25  0.18  0.30   0.006
    0.35  -0.15 0.10  0.18  0.25  0.20  -0.003
    0.05  0.40  -0.2  0.10  0.10  0.10   0.010
    0     -0.40 0.30  0.06  0.06  0.06   0.004
  ];
  [x, y, z] = ndgrid(linspace(-1, 1, n));
  p = zeros(n, n, n);
  for k = 1:rows(shapes)
    s = shapes(k, :);
    inside = ((x - s(1)) / s(4)) .^ 2 + ((y - s(2)) / s(5)) .^ 2 + ((z - s(3)) / s(6)) .^ 2 <= 1;
    p(inside) += s(7);
  end
  p = single(p);
end
