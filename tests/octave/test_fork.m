function test_fork()
  % A process that forks after multi-threaded calls can call every module again in the
  % child, which runs them on one thread with the parent's bits.
  img = single(rand(64, 64, 64));
  calls = {@() gradstep(img, 0.5, 3), @() edgestep(img, 0.5, 3, 0.3), @() pdsmooth(img, 300, 10), ...
           @() rofsolve(img, 40, 0, 20)};
  expected = cellfun(@(call) call(), calls, 'UniformOutput', false);
  outcome = [tempname() '.txt'];
  fflush(stdout);
  pid = fork();
  if pid == 0
    % The child writes its outcome and ends at once: it never returns into the suites,
    % and it does not run the interpreter's shutdown, which is not the module's.
    try
      same = cellfun(@(call, e) tv_same_bits(call(), e), calls, expected);
      text = sprintf('%d', all(same));
    catch err
      text = err.message;
    end
    f = fopen([outcome '.part'], 'w');
    fputs(f, text);
    fclose(f);
    rename([outcome '.part'], outcome);
    kill(getpid(), 9);
  end
  % Waits 60 s at most, so that a child that hangs fails the suite instead of hanging it.
  for k = 1:600
    if exist(outcome, 'file')
      break;
    end
    pause(0.1);
  end
  kill(pid, 9);
  waitpid(pid);
  if exist(outcome, 'file')
    text = fileread(outcome);
    delete(outcome);
    tv_expect(strcmp(text, '1'), ['the forked child gets the parent''s bits: ' text]);
  else
    tv_expect(false, 'the calls in the forked child hung');
  end
end
