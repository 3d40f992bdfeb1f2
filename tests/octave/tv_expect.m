function tv_expect(condition, name)
  % Records one check of the running suite.
  global TV_PASSED TV_FAILED
  if isequal(condition, true)
    TV_PASSED += 1;
  else
    TV_FAILED += 1;
    printf('FAIL: %s\n', name);
  end
end
