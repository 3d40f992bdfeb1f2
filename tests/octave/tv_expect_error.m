function tv_expect_error(fn, identifier, message, name)
  % Expects fn() to raise an error with this identifier and message. Octave puts
  % "<module>: " in front of a MEX error's message; that prefix is not the module's.
  try
    fn();
    tv_expect(false, [name ' (no error raised)']);
  catch err
    text = regexprep(err.message, '^\w+: ', '', 'once');
    ok = strcmp(err.identifier, identifier) && strcmp(text, message);
    if ~ok
      printf('  got identifier "%s", message "%s"\n', err.identifier, err.message);
    end
    tv_expect(ok, name);
  end
end
