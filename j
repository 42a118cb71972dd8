{"version":"v3.0","natm":1,"step":0,"converged":true,"atoms":[1],"etot":null,"pos":[0.0000000000000000,0.0000000000000000,1.0000000000000000],"vel":[],"grad":[],"hess":[]}
