function test_cuda_no_device()
  % The GPU-only build on a machine without a usable GPU: every call fails at its first
  % check with the runtime's text, prints the label line first, and Octave stays usable.
  [status, text] = system(getenv('TV_CUDA_FAILURE_TEXT_TOOL'));
  text = strtrim(text);
  tv_expect(status == 0, sprintf('the runtime reports a failure here (%s)', text));
  img = single(rand(6, 5, 4));
  cases = {
    'gradstep', @() gradstep(img, 1, 2), 'err', 'ERROR in: Malloc Image error '
    'edgestep', @() edgestep(img, 1, 2, 1), 'err', 'ERROR in: Memory Malloc and Memset: SRC '
    'pdsmooth', @() pdsmooth(img, 15, 2), 'CBCT:CUDA:TVdenoising', 'Memory Malloc and Memset: SRC '
    'rofsolve', @() rofsolve(img, 15), 'tvreg:rofsolve', 'Memory Malloc and Memset: SRC '
  };
  for k = 1:rows(cases)
    name = cases{k, 1};
    for attempt = 1:2
      try
        evalc('cases{k, 2}();');
        tv_expect(false, [name ': no error raised']);
      catch err
        message = regexprep(err.message, '^\w+: ', '', 'once');
        tv_expect(strcmp(err.identifier, cases{k, 3}), [name ': identifier']);
        tv_expect(strcmp(message, text), sprintf('%s: message "%s"', name, err.message));
      end
      % evalc does not return its capture when the evaluated code fails; capture the
      % printed line with a second, output-only call.
      printed = evalc('try, cases{k, 2}(); catch, end');
      tv_expect(strcmp(printed, [cases{k, 4} "\n"]), sprintf('%s: label line "%s"', name, printed));
    end
  end
  tv_expect(isequal(1 + 1, 2) && numel(rand(3)) == 9, 'Octave usable afterwards');
end
