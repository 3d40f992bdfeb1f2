function same = tv_same_bits(a, b)
  % Same class, same extents and the same bits in every element.
  same = strcmp(class(a), class(b)) && isequal(size(a), size(b)) && ...
         isequal(typecast(a(:), 'uint32'), typecast(b(:), 'uint32'));
end
