error('broken module')
