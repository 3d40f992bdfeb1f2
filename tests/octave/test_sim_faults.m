function test_sim_faults()
  % Every check of every module, provoked once through the CUDA stand-in: the label line,
  % the identifier and the runtime's text, no device buffer left behind, and the next
  % call working again.
  small = single(rand(10, 10, 10));  % one reduction block
  large = single(rand(12, 11, 10));  % two reduction blocks
  oom = 'out of memory';
  inval = 'invalid argument';
  refused = 'too many resources requested for launch';
  g = 'err';
  p = 'CBCT:CUDA:TVdenoising';
  r = 'tvreg:rofsolve';
  cases = {
    % call                                 kind      n  identifier  printed line                                   message
    @() gradstep(small, 1, 2),             'malloc', 1, g, 'ERROR in: Malloc Image error ',                    oom
    @() gradstep(small, 1, 2),             'memcpy', 1, g, 'ERROR in: Memory Malloc and Memset: SRC ',         inval
    @() gradstep(small, 1, 2),             'malloc', 2, g, 'ERROR in: Memory Malloc and Memset: TV ',          oom
    @() gradstep(small, 1, 2),             'malloc', 3, g, 'ERROR in: Memory Malloc and Memset: NORMAux ',     oom
    % A step: the gradient with the norm's first stage, the second stage (more than one
    % block), the norm's copy to the host, the update (reported as the division).
    @() gradstep(small, 1, 2),             'launch', 1, g, 'ERROR in: Gradient ',                              refused
    @() gradstep(large, 1, 2),             'launch', 2, g, 'ERROR in: reduce2 ',                               refused
    @() gradstep(small, 1, 2),             'memcpy', 2, g, 'ERROR in: cudaMemcpy ',                            inval
    @() gradstep(small, 1, 2),             'launch', 2, g, 'ERROR in: Division error ',                        refused
    @() gradstep(large, 1, 2),             'launch', 3, g, 'ERROR in: Division error ',                        refused
    @() gradstep(small, 1, 2),             'memcpy', 3, g, 'ERROR in: cudaMemcpy ',                            inval
    @() gradstep(small, 1, 2),             'launch', 3, g, 'ERROR in: Gradient ',                              refused
    @() gradstep(small, 1, 1),             'memcpy', 3, g, 'ERROR in: Copy result back ',                      inval
    @() gradstep(small, 1, 2),             'free',   1, g, 'ERROR in: Memory free ',                           inval
    % edgestep checks less: a failed allocation, copy or update shows at the next check.
    @() edgestep(small, 1, 2, 0.5),        'malloc', 1, g, 'ERROR in: Memory Malloc and Memset: SRC ',         inval
    @() edgestep(small, 1, 2, 0.5),        'memcpy', 1, g, 'ERROR in: Memory Malloc and Memset: SRC ',         inval
    @() edgestep(small, 1, 2, 0.5),        'malloc', 2, g, 'ERROR in: Memory Malloc and Memset: TV ',          oom
    @() edgestep(small, 1, 2, 0.5),        'malloc', 3, g, 'ERROR in: Memory Malloc and Memset: NORMAux ',     oom
    @() edgestep(small, 1, 2, 0.5),        'launch', 1, g, 'ERROR in: Gradient ',                              refused
    @() edgestep(large, 1, 2, 0.5),        'launch', 2, g, 'ERROR in: reduce2 ',                               refused
    @() edgestep(small, 1, 2, 0.5),        'memcpy', 2, g, 'ERROR in: cudaMemcpy ',                            inval
    @() edgestep(small, 1, 2, 0.5),        'launch', 2, g, 'ERROR in: Gradient ',                              refused
    @() edgestep(small, 1, 2, 0.5),        'memcpy', 3, g, 'ERROR in: cudaMemcpy ',                            inval
    @() edgestep(small, 1, 2, 0.5),        'launch', 3, g, 'ERROR in: Gradient ',                              refused
    @() edgestep(small, 1, 1, 0.5),        'launch', 2, g, 'ERROR in: TV minimization ',                       refused
    @() edgestep(small, 1, 1, 0.5),        'memcpy', 3, g, 'ERROR in: Copy result back ',                      inval
    @() edgestep(small, 1, 2, 0.5),        'free',   1, g, 'ERROR in: Memory free ',                           inval
    % pdsmooth: a failed allocation shows when the buffer is first filled.
    @() pdsmooth(small, 15, 2),            'malloc', 1, p, 'Memory Malloc and Memset: SRC ',                   inval
    @() pdsmooth(small, 15, 2),            'memcpy', 1, p, 'Memory Malloc and Memset: SRC ',                   inval
    @() pdsmooth(small, 15, 2),            'malloc', 2, p, 'Memory Malloc and Memset: U ',                     inval
    @() pdsmooth(small, 15, 2),            'memcpy', 2, p, 'Memory Malloc and Memset: U ',                     inval
    @() pdsmooth(small, 15, 2),            'malloc', 3, p, 'Memory Malloc and Memset: PX ',                    inval
    @() pdsmooth(small, 15, 2),            'memset', 1, p, 'Memory Malloc and Memset: PX ',                    inval
    @() pdsmooth(small, 15, 2),            'malloc', 4, p, 'Memory Malloc and Memset: PY ',                    inval
    @() pdsmooth(small, 15, 2),            'memset', 2, p, 'Memory Malloc and Memset: PY ',                    inval
    @() pdsmooth(small, 15, 2),            'malloc', 5, p, 'Memory Malloc and Memset: PZ ',                    inval
    @() pdsmooth(small, 15, 2),            'memset', 3, p, 'Memory Malloc and Memset: PZ ',                    inval
    % The second buffer of each field, which the iterations fill.
    @() pdsmooth(small, 15, 2),            'malloc', 6, p, 'Memory Malloc and Memset: U ',                     oom
    @() pdsmooth(small, 15, 2),            'malloc', 7, p, 'Memory Malloc and Memset: PX ',                    oom
    @() pdsmooth(small, 15, 2),            'malloc', 8, p, 'Memory Malloc and Memset: PY ',                    oom
    @() pdsmooth(small, 15, 2),            'malloc', 9, p, 'Memory Malloc and Memset: PZ ',                    oom
    % One launch per iteration.
    @() pdsmooth(small, 15, 2),            'launch', 1, p, 'TV minimization ',                                 refused
    @() pdsmooth(small, 15, 2),            'launch', 2, p, 'TV minimization ',                                 refused
    @() pdsmooth(small, 15, 2),            'memcpy', 3, p, 'Copy result back ',                                inval
    % rofsolve: with a tolerance, the gap is formed before the iterations and after them.
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 1, r, 'Memory Malloc and Memset: SRC ',                   inval
    @() rofsolve(small, 15, 1e-9, 2),       'memcpy', 1, r, 'Memory Malloc and Memset: SRC ',                   inval
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 2, r, 'Memory Malloc and Memset: U ',                     inval
    @() rofsolve(small, 15, 1e-9, 2),       'memcpy', 2, r, 'Memory Malloc and Memset: U ',                     inval
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 3, r, 'Memory Malloc and Memset: P ',                     inval
    @() rofsolve(small, 15, 1e-9, 2),       'memset', 2, r, 'Memory Malloc and Memset: P ',                     inval
    % The second buffer of u and p, which the iterations fill.
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 6, r, 'Memory Malloc and Memset: U ',                     oom
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 7, r, 'Memory Malloc and Memset: P ',                     oom
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 10, r, 'Memory Malloc and Memset: GAP ',                  oom
    @() rofsolve(small, 15, 1e-9, 2),       'malloc', 11, r, 'Memory Malloc and Memset: GAP ',                  oom
    % The gap (three launches), two iterations (one launch each), the gap again.
    @() rofsolve(small, 15, 1e-9, 2),       'launch', 1, r, 'Duality gap ',                                     refused
    @() rofsolve(large, 15, 1e-9, 2),       'launch', 3, r, 'Duality gap ',                                     refused
    @() rofsolve(small, 15, 1e-9, 2),       'memcpy', 3, r, 'cudaMemcpy ',                                      inval
    @() rofsolve(small, 15, 1e-9, 2),       'launch', 4, r, 'TV minimization ',                                 refused
    @() rofsolve(small, 15, 1e-9, 2),       'launch', 5, r, 'TV minimization ',                                 refused
    @() rofsolve(small, 15, 1e-9, 2),       'launch', 6, r, 'Duality gap ',                                     refused
    @() rofsolve(small, 15, 1e-9, 2),       'memcpy', 5, r, 'Copy result back ',                                inval
  };
  for k = 1:rows(cases)
    [call, kind, n, identifier, line, message] = cases{k, :};
    name = sprintf('%s, %s %d', func2str(call), kind, n);
    tv_sim('clear');
    expected = call();
    tv_sim('fail', kind, n);
    caught = [];
    printed = evalc('try, call(); catch caught, end');
    tv_expect(~isempty(caught), [name ': error raised']);
    if ~isempty(caught)
      text = regexprep(caught.message, '^\w+: ', '', 'once');
      tv_expect(strcmp(caught.identifier, identifier), [name ': identifier ' caught.identifier]);
      tv_expect(strcmp(text, message), [name ': message ' caught.message]);
    end
    tv_expect(strcmp(printed, [line "\n"]), sprintf('%s: printed "%s"', name, printed));
    tv_expect(tv_sim('live') == 0, [name ': no device buffer left']);
    tv_sim('clear');
    tv_expect(tv_same_bits(call(), expected), [name ': the next call works']);
  end

  % pdsmooth and rofsolve do not examine their frees: a failed one still gives the result,
  % leaves no buffer behind and no error for the next call of any module.
  next = gradstep(small, 1, 2);
  unexamined = {@() pdsmooth(small, 15, 2), 5; @() rofsolve(small, 15, 1e-9, 2), 8};
  for k = 1:rows(unexamined)
    [call, buffers] = unexamined{k, :};
    expected = call();
    for n = 1:buffers
      name = sprintf('%s, free %d fails', func2str(call), n);
      tv_sim('fail', 'free', n);
      tv_expect(tv_same_bits(call(), expected), [name ': the result']);
      tv_sim('clear');
      tv_expect(tv_sim('live') == 0, [name ': no device buffer left']);
      tv_expect(tv_same_bits(gradstep(small, 1, 2), next), [name ': the next call works']);
    end
  end
end
