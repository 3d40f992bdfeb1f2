function tv_run(mex_dir, varargin)
  % Runs the named test suites against the modules in mex_dir and exits with the
  % number of failures as status.
  global TV_PASSED TV_FAILED
  TV_PASSED = 0;
  TV_FAILED = 0;
  addpath(mex_dir, '-begin');
  for k = 1:numel(varargin)
    suite = varargin{k};
    printf('-- %s\n', suite);
    % The same random volumes on every run: a random volume can legitimately have a voxel
    % that one step leaves as it is (about one run in a thousand), which would fail the
    % checks that every voxel is updated.
    rand('state', 20261223);
    try
      feval(suite);
    catch err
      TV_FAILED += 1;
      printf('FAIL: %s stopped: %s\n', suite, err.message);
    end
  end
  printf('octave: %d passed, %d failed\n', TV_PASSED, TV_FAILED);
  exit(TV_FAILED > 0);
end
