function test_limits()
  % The modules under an address-space limit (run by tests/limits/run_limited.sh). Stage
  % 'expect' saves the results of unlimited calls and prints the address space Octave then
  % holds (kB); stage 'limited' runs under the limit: calls that need more threads than can
  % be started run on those that can, with the same bits; calls whose output cannot be had
  % fail with "Out of memory" under the module's identifier; the session goes on and the
  % next call works.
  dir = getenv('TV_LIMITS_DIR');
  rand('state', 7);
  small = single(rand(12, 11, 10));
  % Enough voxels for 16 threads (run with OMP_NUM_THREADS=16 and 64 MB thread stacks);
  % the stand-in takes minutes for it.
  medium = single(rand(96, 96, 96));
  if strcmp(getenv('TV_LIMITS_MODE'), 'sim')
    medium = [];
  end
  if strcmp(getenv('TV_LIMITS_STAGE'), 'expect')
    % The address space with the modules loaded, before the threads of larger calls.
    expected = calls(small, []);
    status = fileread('/proc/self/status');
    if ~isempty(medium)
      expected.gradstep_medium = medium_call(medium);
    end
    save('-binary', fullfile(dir, 'expected.bin'), 'expected');
    printf('%s\n', regexp(status, 'VmSize:\s*(\d+)', 'tokens'){1}{1});
    return;
  end
  load(fullfile(dir, 'expected.bin'));
  if strcmp(getenv('TV_LIMITS_MODE'), 'cpu')
    % The input fits under the limit, its output does not.
    big = rand(400, 400, 375, 'single');
    tv_expect_error(@() gradstep(big, 1, 1), 'err', 'Out of memory', 'gradstep: no room for the output');
    tv_expect_error(@() pdsmooth(big, 15, 1), 'CBCT:CUDA:TVdenoising', 'Out of memory', ...
                    'pdsmooth: no room for the output');
    clear big;
  end
  got = calls(small, medium);
  names = fieldnames(expected);
  for k = 1:numel(names)
    tv_expect(tv_same_bits(got.(names{k}), expected.(names{k})), [names{k} ' under the limit: the same bits']);
  end
  if strcmp(getenv('TV_LIMITS_MODE'), 'cpu')
    tv_expect(tv_same_bits(gradstep(small, 1, 2), expected.gradstep_small), 'the next call works');
  end
end

function r = calls(small, medium)
  r.gradstep_small = gradstep(small, 1, 2);
  r.edgestep_small = edgestep(small, 1, 2, 0.5);
  r.pdsmooth_small = pdsmooth(small, 15, 3);
  if ~isempty(medium)
    r.gradstep_medium = medium_call(medium);
  end
end

function r = medium_call(medium)
  r = gradstep(medium, 0.5, 2);
end
